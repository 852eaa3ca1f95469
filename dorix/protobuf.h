// The calibration payload is a Protocol Buffers message; this is our own field
// walker for it (no schema compiler). It reads one level: a length-delimited
// field's bytes are handed over as they are and may be walked again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace dorix {

// Wire types of the encoding.
inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireFixed32 = 5;

// One field as the walker found it. Value is 0 for a length-delimited field;
// Bytes is empty for the others.
struct Field {
  std::uint64_t Number = 0;
  int Wire = 0;
  std::uint64_t Value = 0;
  std::span<const std::uint8_t> Bytes;
};

using FieldHandler = std::function<zenu::Error(const Field&)>;

// Calls handler for every field in order; a handler error ends the walk and is
// returned. Empty input is a message without fields.
zenu::Error walk(std::span<const std::uint8_t> data, const FieldHandler& handler);

// Reads one varint (at most 10 bytes, the tenth at most 1) from the front of
// data: the number of bytes it took, or 0 when it is missing or malformed.
std::size_t readVarint(std::span<const std::uint8_t> data, std::uint64_t& value);

}  // namespace dorix
