/*
 * Encodes calibrations as Protocol Buffers wire bytes by hand and wraps payloads in EEPROM blocks
 * for tests. PayloadWriter appends to a single growing byte vector and returns itself, so calls
 * chain. Nested messages and packed arrays are built in a second writer whose bytes are then
 * written out as one length-prefixed field. BuildCalibrationPayload writes the known fields in a
 * fixed order and then the extras, and BuildEEPROMBlock prefixes a payload with its MD5 digest,
 * the marker and a two-byte length.
 */
#include "testing/camera/calib_builder.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include "dorix/md5.h"

namespace zenu::testing::camera {

namespace {
// The Protocol Buffers wire-type numbers, also the values accepted in ExtraField::Wire.
constexpr int kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5;
}

// Seven bits per byte, low group first, with the high bit set on every byte but the last. For
// example, 300 gives 0xAC then 0x02, and a full 64-bit value takes 10 bytes.
PayloadWriter& PayloadWriter::Varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(std::uint8_t(v | 0x80));
    v >>= 7;
  }
  out_.push_back(std::uint8_t(v));
  return *this;
}

// For example, field 2 with wire type 2 gives the key byte 0x12; field numbers from 16 up need a
// two-byte key.
PayloadWriter& PayloadWriter::Key(std::uint64_t field, int wire) { return Varint(field << 3 | std::uint64_t(wire)); }

PayloadWriter& PayloadWriter::VarintField(std::uint64_t field, std::uint64_t v) {
  return Key(field, kVarint).Varint(v);
}

PayloadWriter& PayloadWriter::Int32Field(std::uint64_t field, std::int32_t v) {
  // The value is sign-extended to 64 bits first, so -1 becomes nine 0xFF bytes followed by 0x01.
  return VarintField(field, std::uint64_t(std::int64_t(v)));
}

PayloadWriter& PayloadWriter::Fixed32Field(std::uint64_t field, std::uint32_t bits) {
  Key(field, kFixed32);
  // Little-endian, low byte first.
  for (int i = 0; i < 4; i++) out_.push_back(std::uint8_t(bits >> (8 * i)));
  return *this;
}

PayloadWriter& PayloadWriter::FloatField(std::uint64_t field, float v) {
  return Fixed32Field(field, std::bit_cast<std::uint32_t>(v));
}

PayloadWriter& PayloadWriter::Fixed64Field(std::uint64_t field, std::uint64_t v) {
  Key(field, kFixed64);
  for (int i = 0; i < 8; i++) out_.push_back(std::uint8_t(v >> (8 * i)));
  return *this;
}

PayloadWriter& PayloadWriter::BytesField(std::uint64_t field, std::span<const std::uint8_t> b) {
  Key(field, kBytes).Varint(b.size());
  return Raw(b);
}

PayloadWriter& PayloadWriter::StringField(std::uint64_t field, std::string_view s) {
  return BytesField(field, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// An empty span still writes the key and a zero length.
PayloadWriter& PayloadWriter::PackedInt32s(std::uint64_t field, std::span<const std::int32_t> v) {
  PayloadWriter body;
  for (std::int32_t x : v) body.Varint(std::uint64_t(std::int64_t(x)));
  return BytesField(field, body.Bytes());
}

PayloadWriter& PayloadWriter::PackedFloats(std::uint64_t field, std::span<const float> v) {
  std::vector<std::uint8_t> body;
  for (float x : v) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    for (int i = 0; i < 4; i++) body.push_back(std::uint8_t(bits >> (8 * i)));
  }
  return BytesField(field, body);
}

PayloadWriter& PayloadWriter::Raw(std::span<const std::uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

// The fixed order and the always-present intrinsics and distortion give the byte offsets the
// header promises. If an extra field has an unsupported wire type, the partly built payload is
// discarded by the throw.
std::vector<std::uint8_t> BuildCalibrationPayload(const dorix::Calibration& c, std::span<const ExtraField> extras) {
  PayloadWriter intrinsics, distortion;
  intrinsics.FloatField(1, c.Fx).FloatField(2, c.Fy).FloatField(3, c.Cx).FloatField(4, c.Cy);
  distortion.FloatField(1, c.K1).FloatField(2, c.K2).FloatField(3, c.P1).FloatField(4, c.P2).FloatField(5, c.K3);
  PayloadWriter w;
  w.BytesField(dorix::kFieldIntrinsics, intrinsics.Bytes())
      .BytesField(dorix::kFieldDistortion, distortion.Bytes())
      .Int32Field(dorix::kFieldGlobalOffset80, c.GlobalOffset80)
      .Int32Field(dorix::kFieldGlobalOffset100, c.GlobalOffset100)
      .PackedInt32s(dorix::kFieldWiggling80, c.WigglingError80)
      .PackedInt32s(dorix::kFieldWiggling100, c.WigglingError100)
      .PackedFloats(dorix::kFieldFitting80, c.Fitting80)
      .PackedFloats(dorix::kFieldFitting100, c.Fitting100)
      .PackedFloats(dorix::kFieldTempOffset80, c.TempOffset80)
      .PackedFloats(dorix::kFieldTempOffset100, c.TempOffset100)
      .StringField(dorix::kFieldSerialNumber, c.SerialNumber);
  // A zero depth offset is left out entirely, not written as 0.
  if (c.DepthOffset != 0) w.Int32Field(dorix::kFieldDepthOffset, c.DepthOffset);
  for (const ExtraField& e : extras) {
    switch (e.Wire) {
      case kVarint: w.VarintField(e.Number, e.Value); break;
      case kFixed64: w.Fixed64Field(e.Number, e.Value); break;
      case kBytes: w.BytesField(e.Number, e.Bytes); break;
      // Only the low 32 bits of Value are written.
      case kFixed32: w.Fixed32Field(e.Number, std::uint32_t(e.Value)); break;
      default: throw std::invalid_argument("extra field: unsupported wire type");
    }
  }
  return w.Take();
}

// For example, width 320 and height 288 give Fx = Fy = 256, Cx = 160 and Cy = 144. Indices 6, 13
// and 20 are the last of each group of seven, the positions read as segment bounds.
dorix::Calibration NeutralCalibration(int width, int height) {
  dorix::Calibration c;
  c.Fx = c.Fy = 0.8f * float(width);
  c.Cx = float(width) / 2;
  c.Cy = float(height) / 2;
  c.WigglingError80.assign(39, 0);
  c.WigglingError100.assign(31, 0);
  c.Fitting80.assign(dorix::kFittingValues, 0);
  c.Fitting80[6] = 213;
  c.Fitting80[13] = 426;
  c.Fitting80[20] = 640;
  c.Fitting100 = c.Fitting80;
  const float tiny = -std::numeric_limits<float>::denorm_min();
  c.TempOffset80 = {tiny, 0, 0, 0};
  c.TempOffset100 = {tiny, 0, 0, 0};
  c.SerialNumber = "NEUTRAL";
  return c;
}

// Bytes not written below stay zero. The digest covers only the payload, and the length is stored
// low byte first, so 300 bytes become 0x2C followed by 0x01.
std::vector<std::uint8_t> BuildEEPROMBlock(std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xFFFF) throw std::length_error("EEPROM block: payload longer than 65535 bytes");
  std::vector<std::uint8_t> block(dorix::kBlockHeadSize + payload.size(), 0);
  const dorix::Digest d = dorix::MD5::Of(payload);
  std::copy(d.begin(), d.end(), block.begin());
  std::copy(std::begin(dorix::kBlockMarker), std::end(dorix::kBlockMarker), block.begin() + dorix::kBlockMarkerOffset);
  block[dorix::kBlockLengthOffset] = std::uint8_t(payload.size());
  block[dorix::kBlockLengthOffset + 1] = std::uint8_t(payload.size() >> 8);
  std::copy(payload.begin(), payload.end(), block.begin() + dorix::kBlockHeadSize);
  return block;
}

}  // namespace zenu::testing::camera
