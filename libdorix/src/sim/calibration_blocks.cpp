#include "libdorix/src/sim/calibration_blocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

namespace libdorix::sim {
namespace {

// A minimal protobuf writer for the fields the blocks use.
class Writer {
 public:
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  void key(uint32_t field, uint32_t wire) { varint(field << 3 | wire); }
  void fixed32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void floatField(uint32_t field, float f) {
    key(field, 5);
    fixed32(std::bit_cast<uint32_t>(f));
  }
  void intField(uint32_t field, int32_t v) {
    key(field, 0);
    varint(static_cast<uint64_t>(static_cast<int64_t>(v)));  // negatives take 10 bytes
  }
  void bytesField(uint32_t field, std::span<const uint8_t> bytes) {
    key(field, 2);
    varint(bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void packedInts(uint32_t field, std::span<const int32_t> values) {
    Writer inner;
    for (int32_t v : values) inner.varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
    bytesField(field, inner.out_);
  }
  void packedFloats(uint32_t field, std::span<const float> values) {
    Writer inner;
    for (float f : values) inner.fixed32(std::bit_cast<uint32_t>(f));
    bytesField(field, inner.out_);
  }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

std::vector<uint8_t> message(std::initializer_list<float> values) {
  Writer w;
  uint32_t field = 1;
  for (float v : values) w.floatField(field++, v);
  return w.take();
}

std::vector<int32_t> wiggling(int count, int phase) {
  std::vector<int32_t> values;
  for (int i = 0; i < count; ++i) values.push_back(((i * 7 + phase) % 11) - 5);
  return values;
}

std::vector<float> fitting(float scale) {
  std::vector<float> values;
  for (int segment = 0; segment < 3; ++segment) {
    for (int k = 0; k < 6; ++k) values.push_back(scale * static_cast<float>((k + 1) * (segment + 2)) / 1024.0f);
    values.push_back(static_cast<float>(107 * (segment + 1)));  // the segment's upper column bound
  }
  return values;
}

// MD5 digests of the two payloads, checked by the tests against a real MD5.
constexpr std::array<uint8_t, 16> kDigest320 = {0x2f, 0x7a, 0x7b, 0xf0, 0x95, 0xaa, 0xfe, 0xa9,
                                                0x7d, 0x20, 0xce, 0x88, 0x79, 0x7d, 0x4a, 0x8d};
constexpr std::array<uint8_t, 16> kDigest640 = {0x29, 0xfd, 0xd6, 0xcf, 0xc8, 0xbf, 0x04, 0x7d,
                                                0x91, 0x20, 0x45, 0x34, 0x3d, 0x24, 0xe9, 0x36};

}  // namespace

std::vector<uint8_t> BuiltinCalibrationPayload(uint32_t depth_width) {
  bool wide = depth_width == 640;
  float s = wide ? 2.0f : 1.0f;
  Writer w;
  w.bytesField(1, message({210.5f * s, 210.75f * s, 160.25f * s, 119.75f * s}));
  w.bytesField(2, message({-0.125f, 0.03125f, 0.0004f, -0.0002f, -0.0021f}));
  w.intField(3, 12);
  w.intField(4, 9);
  w.packedInts(5, wiggling(39, 1));
  w.packedInts(6, wiggling(31, 4));
  w.packedFloats(7, fitting(1.0f));
  w.packedFloats(8, fitting(0.75f));
  const float temp80[] = {0.5f, -0.0125f, 0.00025f, 0.000001f};
  const float temp100[] = {0.4f, -0.01f, 0.0002f, 0.000001f};
  w.packedFloats(9, temp80);
  w.packedFloats(10, temp100);
  constexpr std::string_view serial = "CS20SIM00001";
  w.bytesField(11, std::span(reinterpret_cast<const uint8_t*>(serial.data()), serial.size()));
  return w.take();
}

std::vector<uint8_t> BuiltinCalibrationBlock(uint32_t depth_width) {
  auto payload = BuiltinCalibrationPayload(depth_width);
  const auto& digest = depth_width == 640 ? kDigest640 : kDigest320;
  std::vector<uint8_t> block(24, 0);
  std::copy(digest.begin(), digest.end(), block.begin());
  block[16] = 0x01;
  block[17] = 0x02;
  block[18] = 0x03;
  block[19] = 0x04;
  block[22] = static_cast<uint8_t>(payload.size() & 0xFF);
  block[23] = static_cast<uint8_t>(payload.size() >> 8);
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}

void PlaceBlock(std::vector<uint8_t>& eeprom, uint16_t address, std::span<const uint8_t> block) {
  if (eeprom.size() < 65536) eeprom.resize(65536, 0xFF);
  std::size_t n = std::min<std::size_t>(block.size(), eeprom.size() - address);
  std::copy_n(block.begin(), n, eeprom.begin() + address);
}

}  // namespace libdorix::sim
