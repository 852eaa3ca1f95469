// The console's live status record: what a live frame's status document says
// about the shown live result, with the preset it matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/dimension/coordinator.h"

namespace zenu::lidarui {

// The fields of a live status document the record is made of.
struct liveDoc {
  std::string state, errorCode, message;
  bool hasSize = false, steady = false;
  double w = 0, l = 0, h = 0;
  uint64_t seq = 0;
};

// None when the document is not a JSON object or a field has the wrong type.
std::optional<liveDoc> decodeLive(const std::string& text);

// The record as JSON, keys in alphabetical order: state, has_size, steady and
// seq always; w, l, h with a size, and then the matching preset (preset, pw,
// pl, ph) or, with presets on, preset_none; without a size an error code
// other than "no_object" as error_code with its message key as error_key.
std::string liveRecord(const dimension::Coordinator& coord, const liveDoc& d);

}  // namespace zenu::lidarui
