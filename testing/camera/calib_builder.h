// Calibration payloads and EEPROM blocks for tests and the camera simulator.
//
// BuildCalibrationPayload writes the canonical layout the real payloads have and
// the calibration repair relies on: field 1 (intrinsics, four fixed32 sub-fields)
// at offset 0 with length 20, field 2 (distortion, five fixed32 sub-fields) at
// offset 22 with length 25, then fields 3 to 11 (offsets as varints, wiggling as
// packed varints, tables as packed fixed32, the serial number as bytes), field 12
// only when the depth offset is not 0, then any extra fields. Two calibrations
// that differ only in Fx, Fy, Cx, Cy give payloads of equal length that differ
// only in bytes 2 to 21.
//
// Plain C++ and MD5 only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dorix/calibration_format.h"

namespace zenu::testing::camera {

// Protocol Buffers writer for hand-made payloads (odd encodings, malformed input).
class PayloadWriter {
 public:
  PayloadWriter& Key(std::uint64_t field, int wire);
  PayloadWriter& Varint(std::uint64_t v);                   // a bare varint
  PayloadWriter& VarintField(std::uint64_t field, std::uint64_t v);
  PayloadWriter& Int32Field(std::uint64_t field, std::int32_t v);  // negative: 10 bytes
  PayloadWriter& Fixed32Field(std::uint64_t field, std::uint32_t bits);
  PayloadWriter& FloatField(std::uint64_t field, float v);
  PayloadWriter& Fixed64Field(std::uint64_t field, std::uint64_t v);
  PayloadWriter& BytesField(std::uint64_t field, std::span<const std::uint8_t> b);
  PayloadWriter& StringField(std::uint64_t field, std::string_view s);
  PayloadWriter& PackedInt32s(std::uint64_t field, std::span<const std::int32_t> v);
  PayloadWriter& PackedFloats(std::uint64_t field, std::span<const float> v);
  PayloadWriter& Raw(std::span<const std::uint8_t> b);

  const std::vector<std::uint8_t>& Bytes() const { return out_; }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// A field the program ignores (real payloads carry fields 13 to 19), written
// after the known ones exactly as given.
struct ExtraField {
  std::uint64_t Number = 0;
  int Wire = 0;                     // 0 varint, 1 fixed64, 2 bytes, 5 fixed32
  std::uint64_t Value = 0;          // for wire types 0, 1 and 5
  std::vector<std::uint8_t> Bytes;  // for wire type 2
};

std::vector<std::uint8_t> BuildCalibrationPayload(const dorix::Calibration& c,
                                                  std::span<const ExtraField> extras = {});

// A calibration that changes nothing, for tests that want exact depths: no lens
// distortion, zero offsets, flat zero wiggling tables (39 and 31 entries), a zero
// fixed-pattern surface with segment bounds 213, 426 and 640, and temperature
// coefficients that contribute far below a millimetre (the first one is the
// smallest negative float, so the pipeline's built-in defaults do not apply).
// Intrinsics for a depth mode of width × height: focal length 0.8 × width,
// principal point in the centre.
dorix::Calibration NeutralCalibration(int width, int height);

// digest, marker, two zero bytes, length, payload. The payload must be shorter
// than 65,536 bytes.
std::vector<std::uint8_t> BuildEEPROMBlock(std::span<const std::uint8_t> payload);

}  // namespace zenu::testing::camera
