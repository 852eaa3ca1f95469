// The simulated device on its own: its request validation (which every
// library test relies on to report a violation count of 0), its I2C master
// driven by hand, and the built-in calibration blocks.
#include "libdorix/src/sim/sim_camera.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "dorix/md5.h"
#include "libdorix/src/discovery.h"
#include "libdorix/src/sim/calibration_blocks.h"
#include "libdorix/src/sim/raw_frames.h"
#include "libdorix/src/sim/scenario.h"
#include "libdorix/src/sim/sim_test_support.h"

namespace libdorix::sim {
namespace {

// Node 3, the extension unit of DefaultTopology.
constexpr uint32_t kNode = kDefaultExtensionUnitNode;

// A well-formed 32-byte request for the bridge's property on the given node.
std::array<uint8_t, 32> request(uint32_t node, KsDirection direction) {
  return ks_request(node, kBridgePropertyId, direction);
}

// A default camera plus helpers that speak the protocol the way SimCamera checks it.
struct Device {
  SimCamera camera{DefaultCameraConfig()};

  // Data is [register low, register high, value, direction]; direction 0x00 writes.
  HResult set(uint16_t reg, uint8_t value, uint8_t direction = 0x00) {
    std::array<uint8_t, 4> data{static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8), value, direction};
    return camera.KsProperty(request(kNode, KsDirection::Set), data);
  }
  // A read takes two requests: a set with direction 0xFF latches the register, then a get echoing
  // [low, high, 0, 0] brings the value back in data[2].
  uint8_t get(uint16_t reg) {
    EXPECT_EQ(set(reg, 0, 0xFF), 0u);
    std::array<uint8_t, 4> data{static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8), 0, 0};
    EXPECT_EQ(camera.KsProperty(request(kNode, KsDirection::Get), data), 0u);
    return data[2];
  }
  // One I2C transaction on map 0, the way the bridge expects it.
  uint8_t transaction(uint8_t control, uint8_t slave, std::array<uint8_t, 5> data) {
    set(0x10D9, 1);
    set(0x10D8, 1);
    set(0x10D0, control);
    set(0x10D1, slave);
    // The data registers are all written before start, as the transaction reads them when it runs.
    for (int i = 0; i < 5; ++i) set(static_cast<uint16_t>(0x10D2 + i), data[i]);
    set(0x10D7, 0x10);
    // The default config has no busy polls, so the first read of the control register already
    // shows the status.
    return get(0x10D0);
  }
};

TEST(SimCamera, WellFormedTrafficHasNoViolations) {
  Device d;
  std::array<uint8_t, 4> probe{};
  // The probe: a get of four zero bytes with nothing latched answers 0.
  EXPECT_EQ(d.camera.KsProperty(request(kNode, KsDirection::Get), probe), 0u);
  // The default chip id 0x15 is on both maps.
  EXPECT_EQ(d.get(0x101F), 0x15);
  EXPECT_EQ(d.get(0x80F0), 0x15);
  // EEPROM: address 0x0410, then read four bytes into data registers 1 to 4.
  EXPECT_EQ(d.transaction(0xA0, 0x50, {0x04, 0x10, 0, 0, 0}), 0x04);
  // 0xA0 is a 2-byte write that sets the EEPROM pointer to 0x0410; 0xC2 then reads four bytes from
  // there, offset 0x10 into the 320 block at 0x0400.
  EXPECT_EQ(d.transaction(0xC2, 0x50, {0, 0, 0, 0, 0}), 0x04);
  auto block = BuiltinCalibrationBlock(320);
  EXPECT_EQ(d.get(0x10D2), 0x00) << "the first data register is left alone";
  // Right-aligned, the four bytes land in data registers 0x10D3 to 0x10D6.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.get(static_cast<uint16_t>(0x10D3 + i)), block[0x10 + i]);
  // Sensor: integration register write.
  EXPECT_EQ(d.transaction(0xC0, 0x10, {0x02, 0x02, 0x00, 0x07, 0}), 0x04);
  // 0xC0 is a 4-byte write: address 0x0202, then 0x00 and 0x07, the integration word.
  EXPECT_EQ(d.camera.sensorWord(0x0202), 7);
  // The violation texts are printed on failure.
  EXPECT_EQ(d.camera.violations(), 0u) << ::testing::PrintToString(d.camera.violationTexts());
}

// Each row runs on a fresh Device and needs at least one violation; some rows also check that an
// error came back.
TEST(SimCamera, ViolationTable) {
  struct Row {
    const char* name;
    std::function<void(Device&)> act;
  };
  // Sends a request as given, for rows that break one byte of it.
  auto raw = [](Device& d, std::array<uint8_t, 32> req, std::array<uint8_t, 4> data) {
    return d.camera.KsProperty(req, data);
  };
  auto withByte = [](std::array<uint8_t, 32> req, std::size_t at, uint8_t v) {
    req[at] = v;
    return req;
  };
  // Bytes 0 to 15 are the property set, 16 the id, 20 to 23 the flags with 23 the top byte, 28 the
  // reserved word; node 1 is a processing unit and node 2 the other vendor unit.
  const Row rows[] = {
      {"other property set", [&](Device& d) { EXPECT_NE(raw(d, withByte(request(kNode, KsDirection::Get), 3, 0), {}), 0u); }},
      {"property id 2", [&](Device& d) { EXPECT_NE(raw(d, withByte(request(kNode, KsDirection::Get), 16, 2), {}), 0u); }},
      {"get without topology flag", [&](Device& d) { EXPECT_NE(raw(d, withByte(request(kNode, KsDirection::Get), 23, 0), {}), 0u); }},
      {"reserved field", [&](Device& d) { raw(d, withByte(request(kNode, KsDirection::Get), 28, 1), {}); }},
      {"request to a processing node", [&](Device& d) { EXPECT_NE(raw(d, request(1, KsDirection::Get), {}), 0u); }},
      {"set on the other vendor unit", [&](Device& d) { raw(d, request(2, KsDirection::Set), {}); }},
      {"get with data but no read request", [&](Device& d) { raw(d, request(kNode, KsDirection::Get), {0x1F, 0x10, 0, 0}); }},
      {"read request carrying data", [&](Device& d) { d.set(0x101F, 5, 0xFF); }},
      {"direction byte 0x01", [&](Device& d) { EXPECT_NE(d.set(0x10D0, 0, 0x01), 0u); }},
      {"chip id written", [&](Device& d) { d.set(0x101F, 0x85); }},
      {"start without enables", [&](Device& d) {
         // Control and start without setting either enable.
         d.set(0x10D0, 0xA0);
         d.set(0x10D7, 0x10);
       }},
      {"control without bit 7", [&](Device& d) { d.transaction(0x20, 0x50, {0x04, 0x00, 0, 0, 0}); }},
      {"stale data register", [&](Device& d) { d.transaction(0xA0, 0x50, {0x04, 0x00, 0x99, 0, 0}); }},
      {"other sensor register written", [&](Device& d) { d.transaction(0xC0, 0x10, {0x02, 0x04, 0x00, 0x07, 0}); }},
      {"EEPROM written", [&](Device& d) { d.transaction(0xC0, 0x50, {0x04, 0x00, 0x00, 0x07, 0}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Device d;
    row.act(d);
    EXPECT_GE(d.camera.violations(), 1u);
  }
}

TEST(SimCamera, OtherVendorUnitsRefuseTheProbe) {
  Device d;
  std::array<uint8_t, 4> probe{};
  // Node 2 is device-specific but not the extension unit: the probe gets probe_failure_hr, and a
  // get there is no violation.
  EXPECT_EQ(d.camera.KsProperty(request(2, KsDirection::Get), probe), 0x80070492u);
  EXPECT_EQ(d.camera.violations(), 0u);
}

TEST(SimCamera, TheIdleMapHasNoI2CMaster) {
  Device d;
  // With i2c_map 0, map 1's registers only store what is written.
  d.set(0x8609, 1);
  d.set(0x8608, 1);
  d.set(0x8600, 0xA0);
  d.set(0x8601, 0x50);
  d.set(0x8607, 0x10);
  EXPECT_EQ(d.get(0x8600), 0xA0) << "nothing ran: the register holds what was written";
}

TEST(SimCamera, RequestFaults) {
  Device d;
  // Requests 1 and 2 pass; request 3 and every later one fail as unplugged.
  d.camera.disconnectAtRequest(3);
  EXPECT_EQ(d.set(0x10D9, 1), 0u);
  EXPECT_EQ(d.set(0x10D8, 1), 0u);
  EXPECT_EQ(d.set(0x10D9, 1), 0x8007048Fu);
  EXPECT_EQ(d.set(0x10D9, 1), 0x8007048Fu) << "gone for good";

  Device t;
  // Only request 2 throws; the device keeps working after it.
  t.camera.throwAtRequest(2);
  EXPECT_EQ(t.set(0x10D9, 1), 0u);
  EXPECT_THROW(t.set(0x10D9, 1), std::runtime_error);
  EXPECT_EQ(t.set(0x10D9, 1), 0u);
}

TEST(SimCamera, VanishesAfterItsEnumerations) {
  auto config = DefaultCameraConfig();
  config.present_for_enumerations = 2;
  SimCamera camera(config);
  EXPECT_TRUE(camera.enumerate());
  EXPECT_TRUE(camera.enumerate());
  EXPECT_FALSE(camera.enumerate());
}

std::array<uint8_t, 16> md5(const std::vector<uint8_t>& bytes) { return dorix::MD5::Of(bytes); }

// Field numbers of a protobuf message, in order (keys and lengths only).
std::vector<uint32_t> fieldNumbers(const std::vector<uint8_t>& payload) {
  // Each field starts with a varint key, field number << 3 | wire type; only varint (0),
  // length-delimited (2) and fixed32 (5) are expected. E.g. key byte 0x0A is field 1, wire type 2.
  std::vector<uint32_t> fields;
  std::size_t i = 0;
  // Seven bits per byte, low group first, high bit set while more follow; it stops at the end of
  // the payload.
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; i < payload.size(); shift += 7) {
      uint8_t b = payload[i++];
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  while (i < payload.size()) {
    uint64_t key = varint();
    fields.push_back(static_cast<uint32_t>(key >> 3));
    switch (key & 7) {
      case 0: varint(); break;
      case 2: i += varint(); break;
      case 5: i += 4; break;
      default: ADD_FAILURE() << "wire type " << (key & 7); return fields;
    }
  }
  // Lengths must land exactly on the end.
  EXPECT_EQ(i, payload.size());
  return fields;
}

// Block layout: a 16-byte MD5 of the payload, bytes 16 to 19 as 1, 2, 3, 4, the payload length
// little-endian in bytes 22 and 23, the payload from 24. A payload of at most 2024 bytes keeps the
// block within 2048.
TEST(BuiltinBlocks, AreValidBlocks) {
  for (uint32_t width : {320u, 640u}) {
    SCOPED_TRACE(width);
    auto block = BuiltinCalibrationBlock(width);
    auto payload = BuiltinCalibrationPayload(width);
    ASSERT_EQ(block.size(), 24 + payload.size());
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 24, block.end()), payload);
    auto digest = md5(payload);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), block.begin())) << "stored digest is the payload's MD5";
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 16, block.begin() + 20), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(block[22] | block[23] << 8, static_cast<int>(payload.size()));
    EXPECT_LE(payload.size(), 2024u);
    // Field 12 is absent.
    EXPECT_EQ(fieldNumbers(payload),
              (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(payload[1], 20) << "field 1 holds four fixed32 values";
  }
  // Both widths share one size but differ in content.
  EXPECT_EQ(BuiltinCalibrationPayload(320).size(), BuiltinCalibrationPayload(640).size());
  EXPECT_NE(BuiltinCalibrationPayload(320), BuiltinCalibrationPayload(640));
}

// A still scene's frames vary by a code here and there, the same way every
// time a frame is made; the metadata line, pixels without return and the
// noiseless frame's layout stay.
TEST(SimFrames, TemporalNoise) {
  constexpr uint32_t W = 640, H = 480;  // raw size of the 320 x 240 mode
  FrameScene scene;
  scene.tilt_x_deg = 70;  // the top of the picture looks past the table
  FrameScene still = scene;
  still.temporal_noise = false;
  auto frame = [](const FrameScene& s, uint64_t counter) {
    // Two bytes per sample.
    std::vector<uint8_t> f(W * 2 * H);
    SynthesizeRawFrame(W, H, counter, s, f);
    return f;
  };
  // A 10-bit sample: the first byte as the high eight bits, then the low two bits of the second.
  auto sample = [](const std::vector<uint8_t>& f, std::size_t i) { return f[2 * i] << 2 | (f[2 * i + 1] & 3); };

  EXPECT_EQ(frame(scene, 5), frame(scene, 5)) << "a frame is made the same every time";
  // Each counter is compared with the still scene at the same counter and four later.
  for (uint64_t counter : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(counter);
    const auto clean = frame(still, counter), noisy = frame(scene, counter);
    const auto cleanNext = frame(still, counter + 4), noisyNext = frame(scene, counter + 4);
    std::size_t moved = 0, differ = 0, noReturn = 0;
    for (std::size_t i = 0; i < W * H; i++) {
      const int d = sample(noisy, i) - sample(clean, i);
      // Noise moves a sample by at most one code.
      ASSERT_LE(std::abs(d), 1) << "sample " << i;
      // The first row, the metadata line, carries no noise.
      if (i < W) {
        ASSERT_EQ(d, 0) << "metadata sample " << i;
      }
      ASSERT_EQ(noisy[2 * i + 1] & 0xFC, clean[2 * i + 1] & 0xFC) << "unused bits of sample " << i;
      moved += d != 0;
      // Counts samples whose noise differs from the noise four counters later.
      differ += d != sample(noisyNext, i) - sample(cleanNext, i);
    }
    // Pixels whose four taps are equal have no modulation: they stay so.
    for (std::size_t y = 1; y < H / 2; y++) {
      for (std::size_t x = 0; x < W / 2; x++) {
        const std::size_t top = 2 * y * W + 2 * x;
        const int a = sample(clean, top);
        if (a != sample(clean, top + 1) || a != sample(clean, top + W) || a != sample(clean, top + W + 1)) continue;
        noReturn++;
        ASSERT_TRUE(sample(noisy, top) == a && sample(noisy, top + 1) == a && sample(noisy, top + W) == a &&
                    sample(noisy, top + W + 1) == a)
            << x << "," << y;
      }
    }
    EXPECT_GT(noReturn, 0u);
    // Noise touches more than an eighth and less than a third of the samples.
    EXPECT_GT(moved, W * H / 8);
    EXPECT_LT(moved, W * H / 3);
    EXPECT_GT(differ, W * H / 8) << "the same kind one cycle later varies elsewhere";
  }
}

}  // namespace
}  // namespace libdorix::sim
