// The members of a JSON object as the raw bytes of their values, so that a
// value is passed on or read exactly as the peer wrote it (numbers keep their
// spelling, payloads are never re-shaped).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace zenu::wsserver {

class RawObject {
 public:
  // The members of text when it is one JSON object (surrounding white space
  // allowed), else nullopt. Keys are unescaped; a repeated key keeps its last value.
  static std::optional<RawObject> Scan(std::string_view text);
  std::optional<std::string_view> Get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// Whether raw is one JSON text; builds no value, so its cost does not grow
// with how deeply the text nests.
bool ValidJSON(std::string_view raw);

// The member key of obj as a value when it is a scalar (null when absent or
// null); a list or an object is refused before anything is built from it.
Error DecodeScalarField(const RawObject& obj, std::string_view key, json::Value& out);

}  // namespace zenu::wsserver
