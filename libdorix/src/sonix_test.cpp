// The bridge protocol as the device sees it: the exact register traffic of
// I2C transactions, status handling, EEPROM chunking and retries, and the
// calibration block checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libdorix/include/dorix.h"
#include "libdorix/src/sim/calibration_blocks.h"
#include "libdorix/src/sim/sim_test_support.h"
#include "libdorix/src/sonix.h"

namespace libdorix {
namespace {

using sim::Access;
using sim::InstallCamera;
using sim::SimCameraConfig;

// Build the entries expected in the simulated camera's register log.
constexpr Access R(uint16_t reg, uint8_t value) { return {Access::Read, reg, value}; }
constexpr Access W(uint16_t reg, uint8_t value) { return {Access::Write, reg, value}; }

std::string lastError(DorixHandle h) {
  char buf[512];
  // A null handle is used for the error of a failed open.
  dorix_last_error(h, buf, sizeof buf);
  return buf;
}

// Opens the scene's camera and starts its log afresh.
struct Opened {
  sim::InstalledScene scene;
  DorixHandle h = nullptr;
  explicit Opened(const std::function<void(SimCameraConfig&)>& edit = {}) : scene(InstallCamera(edit)) {
    EXPECT_EQ(dorix_open(0, &h), 0) << lastError(nullptr);
    // The log and the sleep counters are cleared after open, so only the traffic caused by the
    // body of the test is compared.
    scene.camera().clearLog();
    scene.stats->sleeps = 0;
    scene.stats->sleep_ms = 0;
  }
  ~Opened() {
    // Every test also checks that the simulated camera recorded no protocol violations.
    dorix_close(h);
    scene.expectNoViolations();
  }
  sim::SimCamera& camera() { return scene.camera(); }
};

struct MapRegs {
  uint16_t control, enable1, start, enable2, slave, data;
};
// The register addresses of each map index, in the field order of MapRegs.
constexpr MapRegs kMaps[2] = {{0x10D0, 0x10D9, 0x10D7, 0x10D8, 0x10D1, 0x10D2},
                              {0x8600, 0x8609, 0x8607, 0x8608, 0x8601, 0x8602}};

void setMap(SimCameraConfig& c, uint8_t map, uint8_t control) {
  // Map 1 also needs a different chip_id_map0 value for the simulated camera.
  if (map == 1) c.chip_id_map0 = 0x85;
  c.i2c_map = map;
  c.control_initial = control;
}

// Bit 0 of the control register carries into the control byte.
TEST(Bridge, SetIntegrationWritesExactlyThis) {
  // Control 0x05 keeps its bit 0; four payload bytes give 0x40 | 0x80 | 0x01 = 0xC1. The data is
  // 02 02 00 1C (28 is 0x1C), and the final read is the single status poll.
  for (uint8_t map : {0, 1}) {
    SCOPED_TRACE(map);
    const MapRegs& m = kMaps[map];
    Opened o([&](SimCameraConfig& c) { setMap(c, map, 0x05); });
    ASSERT_EQ(dorix_set_integration(o.h, 28), 0) << lastError(o.h);
    const std::vector<Access> expected = {
        W(m.enable1, 0x01), W(m.enable2, 0x01), R(m.control, 0x05), W(m.control, 0xC1),
        W(m.slave, 0x10),   W(m.data, 0x02),    W(m.data + 1, 0x02), W(m.data + 2, 0x00),
        W(m.data + 3, 0x1C), W(m.data + 4, 0x00), W(m.start, 0x10),  R(m.control, 0x04),
    };
    EXPECT_EQ(o.camera().log(), expected);
    EXPECT_EQ(o.camera().sensorWord(0x0202), 28);
  }
}

TEST(Bridge, SensorReadIsAnAddressWriteThenARead) {
  for (uint8_t map : {0, 1}) {
    SCOPED_TRACE(map);
    const MapRegs& m = kMaps[map];
    Opened o([&](SimCameraConfig& c) {
      setMap(c, map, 0x01);
      c.sensor[0x0202] = 0x01;
      c.sensor[0x0203] = 0x9A;
    });
    uint16_t value = 0;
    ASSERT_EQ(dorix_sensor_read(o.h, 0x0202, &value), 0) << lastError(o.h);
    EXPECT_EQ(value, 0x019A);
    // The first control byte keeps bit 0 of 0x01 and counts two address bytes (0xA1); the second
    // starts from the status 0x04 left by the first, so it is 0xA2.
    const std::vector<Access> expected = {
        // address only: two bytes, big-endian
        W(m.enable1, 0x01), W(m.enable2, 0x01), R(m.control, 0x01), W(m.control, 0xA1), W(m.slave, 0x10),
        W(m.data, 0x02), W(m.data + 1, 0x02), W(m.data + 2, 0), W(m.data + 3, 0), W(m.data + 4, 0),
        W(m.start, 0x10), R(m.control, 0x04),
        // read of two bytes, which land in the last two data registers
        W(m.enable1, 0x01), W(m.enable2, 0x01), R(m.control, 0x04), W(m.control, 0xA2), W(m.slave, 0x10),
        W(m.data, 0), W(m.data + 1, 0), W(m.data + 2, 0), W(m.data + 3, 0), W(m.data + 4, 0),
        W(m.start, 0x10), R(m.control, 0x04),
        R(m.data, 0), R(m.data + 1, 0), R(m.data + 2, 0), R(m.data + 3, 0x01), R(m.data + 4, 0x9A),
    };
    EXPECT_EQ(o.camera().log(), expected);
  }
}

TEST(Bridge, IntegrationAbove28SendsNothing) {
  Opened o;
  // -7 is the argument failure; the range check runs before any traffic, so the sensor word keeps
  // its configured value of 12.
  EXPECT_EQ(dorix_set_integration(o.h, 29), -7);
  EXPECT_EQ(lastError(o.h), "integration time register 29: at most 28");
  EXPECT_TRUE(o.camera().log().empty());
  EXPECT_EQ(o.camera().sensorWord(0x0202), 12);
}

TEST(Bridge, StatusTable) {
  struct Row {
    const char* name;
    uint8_t done;
    uint32_t busy;
    int32_t code;
    const char* text;
    int sleeps;
  };
  // done is the status the simulated camera ends on and busy is how many polls come first. A busy
  // count of 1000 never finishes, so all ten polls and ten 1 ms sleeps happen and the busy status
  // 0x00 is reported.
  const Row rows[] = {
      {"not acknowledged", 0x0C, 0, -2, "I2C transaction failed (status 0x0c)", 0},
      {"finished", 0x04, 0, 0, "", 0},
      {"finished, bit 0 set", 0x05, 0, 0, "", 0},
      {"finished after three busy polls", 0x04, 3, 0, "", 3},
      {"finished on the tenth poll", 0x04, 9, 0, "", 9},
      {"never finished", 0x04, 1000, -2, "I2C transaction failed (status 0x00)", 10},
      {"finished with bit 3 only", 0x08, 1000, -2, "I2C transaction failed (status 0x00)", 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Opened o([&](SimCameraConfig& c) {
      c.done_status = row.done;
      c.busy_polls = row.busy;
    });
    EXPECT_EQ(dorix_set_integration(o.h, 5), row.code);
    if (row.code != 0) {
      EXPECT_EQ(lastError(o.h), row.text);
    }
    EXPECT_EQ(o.scene.stats->sleeps, row.sleeps);
    EXPECT_EQ(o.scene.stats->sleep_ms, row.sleeps) << "1 ms per busy poll";
    // Status polls are the control reads after the start write (0x10D7 and 0x10D0 are map 0's
    // start and control registers): busy + 1, capped at ten.
    int polls = 0;
    bool started = false;
    for (const auto& a : o.camera().log()) {
      if (a.op == Access::Write && a.reg == 0x10D7) started = true;
      if (started && a.op == Access::Read && a.reg == 0x10D0) ++polls;
    }
    EXPECT_EQ(polls, std::min(row.busy + 1, 10u));
  }
}

// Each EEPROM chunk is an address write and a read of at most five bytes.
std::vector<std::pair<uint16_t, uint32_t>> eepromReads(const std::vector<Access>& log) {
  std::vector<std::pair<uint16_t, uint32_t>> reads;
  uint16_t address = 0;
  // Each read transaction is paired with the last address write; the count comes from control bits
  // 4 to 6, and address writes must carry two bytes.
  for (const auto& t : sim::Transactions(log, 0)) {
    EXPECT_EQ(t.slave, 0x50);
    if (t.control & 0x02) {
      reads.emplace_back(address, (t.control >> 4) & 7);
    } else {
      EXPECT_EQ((t.control >> 4) & 7, 2);
      address = static_cast<uint16_t>(t.data[0] << 8 | t.data[1]);
    }
  }
  return reads;
}

TEST(Bridge, EepromChunkPlans) {
  using Plan = std::vector<std::pair<uint16_t, uint32_t>>;
  struct Row {
    uint32_t chunk;
    Plan plan;
  };
  const Plan fives = {{0x0400, 5}, {0x0405, 5}, {0x040A, 5}, {0x040F, 5}, {0x0414, 4}};
  Plan twos;
  for (uint16_t a = 0x0400; a < 0x0418; a += 2) twos.emplace_back(a, 2);
  // Chunk sizes 5, 9 and 0 give the same five reads (0 means 5 and 9 is capped); size 2 gives
  // twelve reads of two bytes.
  const Row rows[] = {{5, fives}, {9, fives}, {0, fives}, {2, twos}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chunk);
    Opened o;
    uint8_t buf[24];
    ASSERT_EQ(dorix_read_eeprom(o.h, 0x0400, buf, 24, row.chunk), 0) << lastError(o.h);
    EXPECT_EQ(eepromReads(o.camera().log()), row.plan);
    auto block = sim::BuiltinCalibrationBlock(320);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 24), std::vector<uint8_t>(block.begin(), block.begin() + 24));
  }
}

TEST(Bridge, EepromRetries) {
  {
    SCOPED_TRACE("a chunk that fails twice, then reads");
    // 0x0407 lies in the chunk 0x0405 to 0x0409, so that chunk is read three times, with two 2 ms
    // sleeps.
    Opened o([](SimCameraConfig& c) { c.flaky_eeprom[0x0407] = 2; });
    uint8_t buf[10];
    ASSERT_EQ(dorix_read_eeprom(o.h, 0x0400, buf, 10, 5), 0) << lastError(o.h);
    EXPECT_EQ(eepromReads(o.camera().log()),
              (std::vector<std::pair<uint16_t, uint32_t>>{{0x0400, 5}, {0x0405, 5}, {0x0405, 5}, {0x0405, 5}}));
    EXPECT_EQ(o.scene.stats->sleeps, 2);
    EXPECT_EQ(o.scene.stats->sleep_ms, 4) << "2 ms before the second and the third attempt";
    auto block = sim::BuiltinCalibrationBlock(320);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), std::vector<uint8_t>(block.begin(), block.begin() + 10));
  }
  {
    SCOPED_TRACE("a chunk that never reads");
    // The second chunk fails all three attempts; the read stops there with the chunk's address and
    // the last I2C status.
    Opened o([](SimCameraConfig& c) { c.unreadable_eeprom = {0x0407}; });
    uint8_t buf[24];
    EXPECT_EQ(dorix_read_eeprom(o.h, 0x0400, buf, 24, 5), -2);
    EXPECT_EQ(lastError(o.h), "EEPROM read at 0x0405: I2C transaction failed (status 0x0c)");
    EXPECT_EQ(eepromReads(o.camera().log()).size(), 4u) << "one good chunk, three attempts, nothing after";
  }
  {
    SCOPED_TRACE("unplugged during a chunk");
    Opened o;
    // The disconnect lands partway through the chunks; -8 is the disconnect failure, returned
    // without a retry sleep.
    o.camera().disconnectAtRequest(o.camera().requests() + 40);
    uint8_t buf[24];
    EXPECT_EQ(dorix_read_eeprom(o.h, 0x0400, buf, 24, 5), -8);
    EXPECT_EQ(lastError(o.h), "IKsControl::KsProperty failed: HRESULT 0x8007048f");
    EXPECT_EQ(o.scene.stats->sleeps, 0) << "no retry";
  }
}

std::vector<uint8_t> header(uint32_t marker, uint16_t length) {
  // Filler 0x5A, with the marker little-endian at offset 16 and the length little-endian at offset
  // 22.
  std::vector<uint8_t> h(24, 0x5A);
  for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<uint8_t>(marker >> (8 * i));
  h[22] = static_cast<uint8_t>(length & 0xFF);
  h[23] = static_cast<uint8_t>(length >> 8);
  return h;
}

TEST(Bridge, CalibrationReads) {
  for (uint32_t width : {320u, 640u}) {
    SCOPED_TRACE(width);
    Opened o;
    std::vector<uint8_t> buf(2048);
    auto block = sim::BuiltinCalibrationBlock(width);
    // The return value is the block's full size, and the first EEPROM read is at the width's base
    // address.
    ASSERT_EQ(dorix_read_calibration(o.h, width, buf.data(), 2048), static_cast<int32_t>(block.size()))
        << lastError(o.h);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(block.size())), block);
    EXPECT_EQ(eepromReads(o.camera().log()).front().first, width == 320 ? 0x0400 : 0x0C00);
  }

  struct Row {
    const char* name;
    uint16_t base;
    std::vector<uint8_t> head;
    int32_t code;
    std::string text;
  };
  // Good lengths return 24 + length (789 gives 813, 2024 gives 2048); a bad marker or length fails
  // with -4 after only the header's five chunks.
  const Row rows[] = {
      {"length 789", 0x0C00, header(0x04030201, 789), 813, ""},
      {"length 2024", 0x0C00, header(0x04030201, 2024), 2048, ""},
      {"bad marker", 0x0400, header(0x04030200, 100), -4, "no calibration block at 0x0400"},
      {"length 0", 0x0C00, header(0x04030201, 0), -4, "calibration block at 0x0c00 has bad length 0"},
      {"length 2025", 0x0C00, header(0x04030201, 2025), -4, "calibration block at 0x0c00 has bad length 2025"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> payload(2024);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Opened o([&](SimCameraConfig& c) {
      sim::PlaceBlock(c.eeprom, static_cast<uint16_t>(row.base + 24), payload);
      sim::PlaceBlock(c.eeprom, row.base, row.head);
    });
    std::vector<uint8_t> buf(2048);
    EXPECT_EQ(dorix_read_calibration(o.h, row.base == 0x0400 ? 320 : 640, buf.data(), 2048), row.code);
    if (row.code < 0) {
      EXPECT_EQ(lastError(o.h), row.text);
      EXPECT_EQ(eepromReads(o.camera().log()).size(), 5u) << "only the header was read";
    } else {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 24), row.head);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 24, buf.begin() + row.code),
                std::vector<uint8_t>(payload.begin(), payload.begin() + (row.code - 24)));
    }
  }

  Opened o;
  std::vector<uint8_t> buf(2048);
  // Width 480 is refused with -7 before any traffic.
  EXPECT_EQ(dorix_read_calibration(o.h, 480, buf.data(), 2048), -7);
  EXPECT_TRUE(o.camera().log().empty());
}

TEST(Bridge, CalibrationReadFailureIsReturnedUnchanged) {
  // The payload starts at 0x0C18, so the chunk holding 0x0C20 starts at 0x0C1D; the failure's kind
  // and message come back unchanged.
  Opened o([](SimCameraConfig& c) { c.unreadable_eeprom = {0x0C20}; });
  std::vector<uint8_t> buf(2048);
  EXPECT_EQ(dorix_read_calibration(o.h, 640, buf.data(), 2048), -2);
  EXPECT_EQ(lastError(o.h), "EEPROM read at 0x0c1d: I2C transaction failed (status 0x0c)");
}

TEST(Bridge, AsicReadAndChip) {
  Opened o([](SimCameraConfig& c) { c.chip_id_map0 = 0x16; });
  uint8_t value = 0, chip = 0, map = 9;
  // An ASIC read is a single register read, and the chip report answers from stored values; either
  // output pointer may be null.
  ASSERT_EQ(dorix_asic_read(o.h, 0x101F, &value), 0);
  EXPECT_EQ(value, 0x16);
  EXPECT_EQ(o.camera().log(), (std::vector<Access>{R(0x101F, 0x16)}));
  ASSERT_EQ(dorix_chip(o.h, nullptr, &map), 0);
  EXPECT_EQ(map, 0);
  ASSERT_EQ(dorix_chip(o.h, &chip, nullptr), 0);
  EXPECT_EQ(chip, 0x16);
  EXPECT_EQ(dorix_chip(o.h, nullptr, nullptr), 0);
  EXPECT_EQ(o.camera().log().size(), 1u) << "the chip report asks the device nothing";
}

TEST(Bridge, UnpluggedMidTransaction) {
  Opened o;
  // The disconnect comes five requests in, partway through the integration write.
  o.camera().disconnectAtRequest(o.camera().requests() + 5);
  EXPECT_EQ(dorix_set_integration(o.h, 10), -8);
  EXPECT_EQ(lastError(o.h), "IKsControl::KsProperty failed: HRESULT 0x8007048f");
}

// The I2C steps on their own: the write interlock and the read size limits
// refuse before anything is sent.
TEST(Bridge, I2CRefusals) {
  // A runtime and bridge are built by hand, with no Camera and no bridge lock, to call the I2C
  // steps directly.
  auto device = std::make_shared<sim::SimCamera>(sim::DefaultCameraConfig());
  sim::SimScene scene;
  scene.devices = {device};
  Runtime runtime(std::make_unique<sim::SimPlatform>(scene));
  std::vector<platform::DeviceRecord> records;
  runtime.platform().EnumerateVideoDevices(records);
  std::unique_ptr<platform::MediaSource> source;
  ASSERT_EQ(records.at(0).activation->ActivateMediaSource(source), 0u);
  Bridge bridge;
  ASSERT_EQ(source->QueryKsControl(bridge.control), 0u);
  bridge.node_id = sim::kDefaultExtensionUnitNode;

  const std::string refused = "only the sensor's integration time register is ever written";
  const std::string bad_read = "I2C reads take 1-5 data bytes and a 1-2 byte address";
  const uint8_t two[2] = {0x00, 0x05};
  struct Row {
    const char* name;
    std::function<Status()> call;
    std::string error;  // "" for success
  };
  // Only the exact integration write passes with data; an address-only write passes for any slave,
  // and reads take 1 to 5 bytes.
  const Row rows[] = {
      {"integration register", [&] { return sonix::i2c_write(runtime, bridge, 0x10, 0x0202, 2, two); }, ""},
      {"another sensor register", [&] { return sonix::i2c_write(runtime, bridge, 0x10, 0x0204, 2, two); }, refused},
      {"one data byte", [&] { return sonix::i2c_write(runtime, bridge, 0x10, 0x0202, 2, std::span(two, 1)); }, refused},
      {"the EEPROM", [&] { return sonix::i2c_write(runtime, bridge, 0x50, 0x0202, 2, two); }, refused},
      {"address only, any slave", [&] { return sonix::i2c_write(runtime, bridge, 0x50, 0x0C00, 2, {}); }, ""},
      {"read of 0 bytes", [&]() -> Status {
         auto r = sonix::i2c_read(runtime, bridge, 0x50, 0x0400, 0);
         return r ? Status{} : Fail(r.error());
       }, bad_read},
      {"read of 6 bytes", [&]() -> Status {
         auto r = sonix::i2c_read(runtime, bridge, 0x50, 0x0400, 6);
         return r ? Status{} : Fail(r.error());
       }, bad_read},
      {"read of 5 bytes", [&]() -> Status {
         auto r = sonix::i2c_read(runtime, bridge, 0x50, 0x0400, 5);
         return r ? Status{} : Fail(r.error());
       }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    device->clearLog();
    auto outcome = row.call();
    if (row.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error().message;
      EXPECT_FALSE(device->log().empty());
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), (LibraryError{ErrorKind::Argument, row.error}));
      EXPECT_TRUE(device->log().empty()) << "nothing is sent";
    }
  }
  // The value 5 comes from the first row's bytes 00 05, so none of the refused writes reached the
  // sensor.
  EXPECT_EQ(device->sensorWord(0x0202), 5);
  EXPECT_EQ(device->violations(), 0u) << ::testing::PrintToString(device->violationTexts());
}

// The bridge lock keeps whole transactions apart: any interleaving would show
// as a violation (enables missing, stale data registers) or a wrong value.
TEST(Bridge, OneHandleFromSeveralThreads) {
  Opened o;
  auto expected = sim::BuiltinCalibrationBlock(640);
  // Calibration reads and sensor writes and reads run at once on one handle; each sensor read must
  // return its own thread's last write.
  std::thread calibration([&] {
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> buf(2048);
      ASSERT_EQ(dorix_read_calibration(o.h, 640, buf.data(), 2048), static_cast<int32_t>(expected.size()));
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
    }
  });
  std::thread sensor([&] {
    for (uint16_t i = 0; i < 100; ++i) {
      // i % 29 keeps every value within the allowed 0 to 28.
      ASSERT_EQ(dorix_set_integration(o.h, i % 29), 0);
      uint16_t value = 0;
      ASSERT_EQ(dorix_sensor_read(o.h, 0x0202, &value), 0);
      EXPECT_EQ(value, i % 29);
    }
  });
  calibration.join();
  sensor.join();
}

// Without the extension unit every bridge export reports the stored failure
// with its kind, and sends nothing.
TEST(Bridge, EveryBridgeExportWithoutExtensionUnit) {
  // With no extension unit the bridge holds its setup failure.
  Opened o([](SimCameraConfig& c) { c.extension_unit.reset(); });
  const std::string text =
      "USB bridge not available: the camera's extension unit was not found in its KS topology";
  uint8_t byte = 0;
  uint16_t word = 0;
  std::vector<uint8_t> buf(2048);
  const std::pair<const char*, std::function<int32_t()>> calls[] = {
      {"chip", [&] { return dorix_chip(o.h, &byte, &byte); }},
      {"asic_read", [&] { return dorix_asic_read(o.h, 0x101F, &byte); }},
      {"sensor_read", [&] { return dorix_sensor_read(o.h, 0x0202, &word); }},
      {"set_integration", [&] { return dorix_set_integration(o.h, 5); }},
      {"set_integration 29", [&] { return dorix_set_integration(o.h, 29); }},
      {"read_eeprom", [&] { return dorix_read_eeprom(o.h, 0, buf.data(), 10, 0); }},
      {"read_eeprom of nothing", [&] { return dorix_read_eeprom(o.h, 0, nullptr, 0, 0); }},
      {"read_calibration", [&] { return dorix_read_calibration(o.h, 320, buf.data(), 2048); }},
      {"read_calibration 480", [&] { return dorix_read_calibration(o.h, 480, buf.data(), 2048); }},
  };
  uint64_t requests = o.camera().requests();
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Each call returns -1 with the stored text, even for argument errors (29, 480) and an empty
    // EEPROM read, because withBridge checks first.
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(lastError(o.h), text);
  }
  // No request reached the device, while info and stop still succeed.
  EXPECT_EQ(o.camera().requests(), requests);
  DorixInfo info;
  EXPECT_EQ(dorix_get_info(o.h, &info), 0);
  EXPECT_EQ(dorix_stop(o.h), 0);
}

}  // namespace
}  // namespace libdorix
