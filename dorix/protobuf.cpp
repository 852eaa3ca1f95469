/*
 * Decodes protobuf wire format without a schema. walk reads each key, splits it into field number
 * and wire type, reads a value of that type, and passes a Field to the handler. It stops at the
 * first malformed field or handler error. Bytes fields are spans into the input, so they are valid
 * only as long as the input is.
 */
#include "dorix/protobuf.h"

namespace dorix {

using zenu::Error;
using zenu::Errorf;

// Returns the number of bytes consumed, or 0 for a truncated varint or one longer than 10 bytes.
// Example: {0xAC, 0x02} gives 300 and returns 2. The tenth byte may only be 0 or 1, the one bit
// left of 64.
std::size_t readVarint(std::span<const std::uint8_t> data, std::uint64_t& value) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < data.size() && i < 10; i++) {
    std::uint8_t b = data[i];
    if (i == 9 && b > 1) return 0;  // would not fit 64 bits
    v |= std::uint64_t(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      value = v;
      return i + 1;
    }
  }
  return 0;
}

namespace {

std::uint64_t littleEndian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  // Reads from the last byte to the first, so byte 0 ends up lowest. Example: {0x01, 0x02} gives
  // 0x0201.
  for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | b[i];
  return v;
}

}  // namespace

Error walk(std::span<const std::uint8_t> data, const FieldHandler& handler) {
  while (!data.empty()) {
    std::uint64_t key = 0;
    std::size_t n = readVarint(data, key);
    if (n == 0) return Error::New("dorix: bad protobuf key");
    data = data.subspan(n);
    Field f;
    f.Number = key >> 3;
    f.Wire = int(key & 7);
    switch (f.Wire) {
      case kWireVarint:
        n = readVarint(data, f.Value);
        if (n == 0) return Error::New("dorix: bad protobuf varint");
        data = data.subspan(n);
        break;
      case kWireFixed64:
        if (data.size() < 8) return Error::New("dorix: truncated fixed64");
        f.Value = littleEndian(data.first(8));
        data = data.subspan(8);
        break;
      case kWireBytes: {
        std::uint64_t len = 0;
        n = readVarint(data, len);
        // Compare against what is left, never pos + len against the end: a
        // length near 2^64 would wrap.
        if (n == 0 || len > data.size() - n) return Error::New("dorix: truncated protobuf field");
        f.Bytes = data.subspan(n, std::size_t(len));
        data = data.subspan(n + std::size_t(len));
        break;
      }
      case kWireFixed32:
        if (data.size() < 4) return Error::New("dorix: truncated fixed32");
        f.Value = littleEndian(data.first(4));
        data = data.subspan(4);
        break;
      default:
        return Errorf("dorix: unsupported protobuf wire type {}", f.Wire);
    }
    // An error from the handler stops the walk and is returned as it is.
    if (Error err = handler(f)) return err;
  }
  return {};
}

}  // namespace dorix
