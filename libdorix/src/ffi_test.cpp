// The C interface: argument checks, result codes, the two last-error slots,
// the packed records and the catch-all.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "libdorix/include/dorix.h"
#include "libdorix/src/sim/sim_test_support.h"

namespace libdorix {
namespace {

using sim::InstallCamera;

// A null handle reads the global slot and a handle reads its own slot; the tests below compare
// both this way.
std::string lastError(DorixHandle h) {
  char buf[512];
  dorix_last_error(h, buf, sizeof buf);
  return buf;
}

// The error text comes from the global slot because no handle exists yet. The EXPECT lets the test
// go on with a null handle; callers that need a handle assert on it.
DorixHandle openFirst() {
  DorixHandle h = nullptr;
  EXPECT_EQ(dorix_open(0, &h), 0) << lastError(nullptr);
  return h;
}

TEST(CInterface, VersionIs010) { EXPECT_EQ(dorix_version(), 256); }

// These offsets pin the packed layout. DorixInfo is a 4-byte LocationID, two 2-byte IDs, then
// Serial from 8 to 72, Product from 72 to 200 (128 bytes) and UniqueID from 200 to 264 (64 bytes),
// which InfoIsByteExact rebuilds byte by byte.
TEST(CInterface, RecordLayoutsArePacked) {
  EXPECT_EQ(offsetof(DorixInfo, VendorID), 4u);
  EXPECT_EQ(offsetof(DorixInfo, ProductID), 6u);
  EXPECT_EQ(offsetof(DorixInfo, Serial), 8u);
  EXPECT_EQ(offsetof(DorixInfo, Product), 72u);
  EXPECT_EQ(offsetof(DorixInfo, UniqueID), 200u);
  EXPECT_EQ(offsetof(DorixFrameInfo, TimestampNs), 8u);
  EXPECT_EQ(offsetof(DorixFrameInfo, Width), 16u);
  EXPECT_EQ(offsetof(DorixFrameInfo, Bytes), 24u);
  EXPECT_EQ(offsetof(DorixFrameInfo, StaleSamples), 28u);
  EXPECT_EQ(offsetof(DorixFrameInfo, Dropped), 32u);
}

// The slot a failing row must overwrite. None means both slots keep their earlier texts, as for
// every null-handle row.
enum class Slot { None, Handle, Global };

// The call receives the open handle, and null-handle rows ignore it. text is compared only in the
// slot that slot names.
struct BadArgument {
  const char* name;
  std::function<int32_t(DorixHandle)> call;
  int32_t code;
  const char* text;
  Slot slot;
};

// Every row fails at the boundary (or at the operation's own range check)
// without a single request to the device.
TEST(CInterface, BadArgumentsGiveCodeTextAndSlot) {
  uint8_t buf[4096];
  uint8_t byte = 0;
  uint16_t word = 0;
  DorixInfo info;
  DorixFrameInfo frame;
  // The rows also fix the order of checks. The EEPROM range comes before the buffer (70000 with a
  // null buffer reports the range), and 0xFFFFFFFF + 2 is still rejected. Calibration with a null
  // buffer and length 0 reports the length, but with length 10 reports the null buffer. A null
  // frame buffer of length 0 passes the argument check and reaches the state check (-6).
  const BadArgument rows[] = {
      {"get_info null handle", [&](DorixHandle) { return dorix_get_info(nullptr, &info); }, -7, "", Slot::None},
      {"chip null handle", [&](DorixHandle) { return dorix_chip(nullptr, &byte, &byte); }, -7, "", Slot::None},
      {"asic_read null handle", [&](DorixHandle) { return dorix_asic_read(nullptr, 0x101F, &byte); }, -7, "", Slot::None},
      {"sensor_read null handle", [&](DorixHandle) { return dorix_sensor_read(nullptr, 0x0202, &word); }, -7, "", Slot::None},
      {"set_integration null handle", [&](DorixHandle) { return dorix_set_integration(nullptr, 3); }, -7, "", Slot::None},
      {"read_eeprom null handle", [&](DorixHandle) { return dorix_read_eeprom(nullptr, 0, buf, 4, 0); }, -7, "", Slot::None},
      {"read_calibration null handle", [&](DorixHandle) { return dorix_read_calibration(nullptr, 320, buf, 4096); }, -7, "", Slot::None},
      {"start null handle", [&](DorixHandle) { return dorix_start(nullptr, 640, 480, 0); }, -7, "", Slot::None},
      {"read_frame null handle", [&](DorixHandle) { return dorix_read_frame(nullptr, buf, 4096, 0, &frame); }, -7, "", Slot::None},
      {"stop null handle", [&](DorixHandle) { return dorix_stop(nullptr); }, -7, "", Slot::None},
      {"open null output", [&](DorixHandle) { return dorix_open(0, nullptr); }, -7, "null output pointer", Slot::Global},
      {"get_info null output", [&](DorixHandle h) { return dorix_get_info(h, nullptr); }, -7, "null output pointer", Slot::Handle},
      {"asic_read null output", [&](DorixHandle h) { return dorix_asic_read(h, 0x101F, nullptr); }, -7, "null output pointer", Slot::Handle},
      {"sensor_read null output", [&](DorixHandle h) { return dorix_sensor_read(h, 0x0202, nullptr); }, -7, "null output pointer", Slot::Handle},
      {"eeprom end past 64 KiB", [&](DorixHandle h) { return dorix_read_eeprom(h, 65530, buf, 7, 0); }, -7, "EEPROM address out of range", Slot::Handle},
      {"eeprom address overflow", [&](DorixHandle h) { return dorix_read_eeprom(h, 0xFFFFFFFF, buf, 2, 0); }, -7, "EEPROM address out of range", Slot::Handle},
      {"eeprom range before null buffer", [&](DorixHandle h) { return dorix_read_eeprom(h, 70000, nullptr, 4, 0); }, -7, "EEPROM address out of range", Slot::Handle},
      {"eeprom null buffer", [&](DorixHandle h) { return dorix_read_eeprom(h, 0, nullptr, 4, 0); }, -7, "null buffer", Slot::Handle},
      {"calibration null buffer", [&](DorixHandle h) { return dorix_read_calibration(h, 320, nullptr, 10); }, -7, "null buffer", Slot::Handle},
      {"calibration 2047 bytes", [&](DorixHandle h) { return dorix_read_calibration(h, 320, buf, 2047); }, -7, "calibration buffer must hold 2048 bytes", Slot::Handle},
      {"calibration null and 0", [&](DorixHandle h) { return dorix_read_calibration(h, 320, nullptr, 0); }, -7, "calibration buffer must hold 2048 bytes", Slot::Handle},
      {"calibration width 480", [&](DorixHandle h) { return dorix_read_calibration(h, 480, buf, 2048); }, -7, "calibration exists for depth width 320 or 640", Slot::Handle},
      {"integration 29", [&](DorixHandle h) { return dorix_set_integration(h, 29); }, -7, "integration time register 29: at most 28", Slot::Handle},
      {"read_frame null buffer", [&](DorixHandle h) { return dorix_read_frame(h, nullptr, 10, 0, &frame); }, -7, "null buffer", Slot::Handle},
      {"read_frame without stream", [&](DorixHandle h) { return dorix_read_frame(h, nullptr, 0, 0, &frame); }, -6, "stream not running", Slot::Handle},
      {"start odd width", [&](DorixHandle h) { return dorix_start(h, 1279, 960, 0); }, -7, "bad frame size 1279x960", Slot::Handle},
  };
  auto scene = InstallCamera();
  DorixHandle h = openFirst();
  ASSERT_NE(h, nullptr);
  const std::string global_before = "global before";
  const std::string handle_before = "handle before";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Put a known text in each slot: a failed open (global), a failed read (handle).
    DorixHandle none = nullptr;
    // Both setup calls fail before any device request, so the log clear and counter snapshot after
    // them isolate the row's own requests. 0x12345678 opens nothing and gives -1; a 1-byte
    // calibration buffer fails its size check.
    ASSERT_EQ(dorix_open(0x12345678, &none), -1);
    ASSERT_EQ(dorix_read_calibration(h, 320, buf, 1), -7);
    std::string global = lastError(nullptr), handle = lastError(h);
    scene.camera().clearLog();
    uint64_t requests = scene.camera().requests();

    // Checks the return code, then each slot: it either holds the row's text or is exactly what it
    // was before, then that the request count is unchanged.
    EXPECT_EQ(row.call(h), row.code);
    EXPECT_EQ(lastError(nullptr), row.slot == Slot::Global ? row.text : global);
    EXPECT_EQ(lastError(h), row.slot == Slot::Handle ? row.text : handle);
    EXPECT_EQ(scene.camera().requests(), requests) << "the device was asked";
  }
  dorix_close(h);
  scene.expectNoViolations();
}

// The return is always the full text length without the NUL, whatever buffer is given. At most
// size - 1 bytes and a NUL are written, and nothing at all with a null buffer or size 0.
TEST(CInterface, LastErrorCopyRules) {
  auto scene = InstallCamera();
  DorixHandle h = openFirst();
  char buf[16];

  std::memset(buf, 'x', sizeof buf);
  // A slot that never failed reports 0 and writes only the NUL; buf[1] keeps its 'x'.
  EXPECT_EQ(dorix_last_error(h, buf, sizeof buf), 0) << "a slot that never failed";
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');

  ASSERT_EQ(dorix_read_eeprom(h, 0, nullptr, 1, 0), -7);  // "null buffer"
  std::memset(buf, 'x', sizeof buf);
  // "null buffer" is 11 bytes. Size 4 gives "nul" and a NUL, and byte 4 keeps its 'x'. The return
  // of 11 tells the caller that 12 bytes hold it all.
  EXPECT_EQ(dorix_last_error(h, buf, 4), 11);
  EXPECT_EQ(std::string(buf, 5), std::string("nul\0x", 5));

  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(dorix_last_error(h, buf, 0), 11);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(dorix_last_error(h, nullptr, 100), 11);
  EXPECT_EQ(dorix_last_error(h, buf, 12), 11);
  EXPECT_STREQ(buf, "null buffer");
  EXPECT_EQ(dorix_last_error(h, buf, 11), 11) << "one byte short: cut";
  EXPECT_STREQ(buf, "null buffe");

  // Success leaves the text of the last failure.
  uint8_t chip = 0;
  // A null second output is accepted. Success does not clear the slot.
  ASSERT_EQ(dorix_chip(h, &chip, nullptr), 0);
  EXPECT_EQ(lastError(h), "null buffer");

  ASSERT_EQ(dorix_open(0, nullptr), -7);
  // Null buffer and size 0 still report the global length: "null output pointer" is 19 bytes.
  EXPECT_EQ(dorix_last_error(nullptr, nullptr, 0), 19);
  EXPECT_EQ(lastError(nullptr), "null output pointer");
  dorix_close(h);
}

// A name of 200 bytes whose 127-byte cut falls inside a three-byte character.
TEST(CInterface, InfoIsByteExact) {
  // Product holds 127 bytes and a NUL, which here are the 125 'n' and the first two bytes of the
  // three-byte character.
  std::string name = std::string(125, 'n') + "\xE2\x82\xAC" + "\xC3\xA9" + std::string(70, 'm');  // 125 + 3 + 2 + 70
  ASSERT_EQ(name.size(), 200u);
  // The link is longer than 63 bytes, so UniqueID gets its first 63 bytes and a NUL. The vendor
  // and product IDs come from its VID_ and PID_ fields.
  const std::string link =
      "\\\\?\\USB#VID_2222&PID_0002&MI_00#7&2B4C8E1&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\GLOBAL";
  auto scene = InstallCamera([&](sim::SimCameraConfig& c) {
    c.friendly_name = name;
    c.symbolic_link = link;
  });

  DorixInfo listed;
  // The 0xAB fill exposes every byte the library writes. The expected image keeps 0xAB after each
  // terminator, so padding written past a NUL fails the compare.
  std::memset(&listed, 0xAB, sizeof listed);
  ASSERT_EQ(dorix_list(&listed, 1), 1);
  DorixHandle h = openFirst();
  DorixInfo info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(dorix_get_info(h, &info), 0);
  dorix_close(h);

  unsigned char expected[264];
  std::memset(expected, 0xAB, sizeof expected);
  // LocationID of the lower-cased link, then vendor 0x2222 and product 0x0002, little-endian.
  uint32_t hash = 0x811C9DC5;
  // FNV-1a over the link with ASCII capitals folded by +32, then bit 0 set so the result is never
  // zero; it is stored low byte first.
  for (char c : link) {
    hash ^= static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    hash *= 0x01000193;
  }
  hash |= 1;
  for (int i = 0; i < 4; ++i) expected[i] = static_cast<unsigned char>(hash >> (8 * i));
  expected[4] = 0x22;
  expected[5] = 0x22;
  expected[6] = 0x02;
  expected[7] = 0x00;
  expected[8] = 0;  // Serial: a single NUL, the rest untouched
  std::memcpy(expected + 72, name.data(), 127);
  expected[72 + 127] = 0;
  std::memcpy(expected + 200, link.data(), 63);
  expected[263] = 0;

  EXPECT_EQ(std::memcmp(&info, expected, 264), 0);
  // dorix_list and dorix_get_info must produce the same 264 bytes.
  EXPECT_EQ(std::memcmp(&listed, expected, 264), 0);
  EXPECT_EQ(static_cast<unsigned char>(info.Product[126]), 0x82) << "the cut falls inside the character";
  EXPECT_EQ(info.Product[127], '\0');
}

TEST(CInterface, EmptyNameIsASingleNul) {
  // An empty name writes one NUL; Product[1] keeps the fill.
  auto scene = InstallCamera([](sim::SimCameraConfig& c) { c.friendly_name.clear(); });
  DorixInfo info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(dorix_list(&info, 1), 1);
  EXPECT_EQ(info.Product[0], '\0');
  EXPECT_EQ(static_cast<unsigned char>(info.Product[1]), 0xAB);
}

// The return is the number of devices found, whatever the capacity. Only the first min(capacity,
// count) records are written: none for 0 or a negative capacity, and a null array just counts.
TEST(CInterface, ListWritesAtMostCapacityAndCountsAll) {
  sim::SimScene scene;
  for (const char* pid : {"0001", "0002", "0003"}) {
    auto c = sim::DefaultCameraConfig();
    // The links differ only in PID_, in lower case, so ProductID follows the link: 1, 2, 3.
    c.symbolic_link = std::string("\\\\?\\usb#vid_2222&pid_") + pid + "#cam";
    scene.devices.push_back(std::make_shared<sim::SimCamera>(c));
  }
  auto installed = sim::Install(std::move(scene));

  DorixInfo infos[3];
  std::memset(infos, 0xAB, sizeof infos);
  EXPECT_EQ(dorix_list(infos, 1), 3);
  EXPECT_EQ(infos[0].ProductID, 1);
  // With capacity 1, infos[1] keeps its fill.
  EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<unsigned char*>(&infos[1])[0]), 0xAB);
  for (int32_t capacity : {0, -5}) {
    std::memset(infos, 0xAB, sizeof infos);
    EXPECT_EQ(dorix_list(infos, capacity), 3);
    EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<unsigned char*>(infos)[0]), 0xAB);
  }
  EXPECT_EQ(dorix_list(nullptr, 3), 3);
  EXPECT_EQ(dorix_list(infos, 3), 3);
  EXPECT_EQ(infos[2].ProductID, 3);
}

// A driver fault that throws midway through a sensor read: -2, the panic text,
// and the bridge lock is free again for the next call.
TEST(CInterface, CaughtExceptionLeavesTheHandleUsable) {
  auto scene = InstallCamera();
  DorixHandle h = openFirst();
  // The request that throws falls inside the read's exchange with the device.
  scene.camera().throwAtRequest(scene.camera().requests() + 10);  // midway through the read

  uint16_t value = 0;
  EXPECT_EQ(dorix_sensor_read(h, 0x0202, &value), -2);
  EXPECT_EQ(lastError(h), "internal error (panic)");
  // The lock held during the first read was released on the exception path. 12 is what the
  // simulated camera holds at 0x0202.
  EXPECT_EQ(dorix_sensor_read(h, 0x0202, &value), 0) << lastError(h);
  EXPECT_EQ(value, 12);
  dorix_close(h);
}

TEST(CInterface, CloseAndStopOnNothing) {
  auto scene = InstallCamera();
  // Closing a null handle does nothing.
  dorix_close(nullptr);
  DorixHandle h = openFirst();
  // Stop with no running stream returns 0, can be repeated and sets no text.
  EXPECT_EQ(dorix_stop(h), 0);
  EXPECT_EQ(dorix_stop(h), 0);
  EXPECT_EQ(lastError(h), "");
  dorix_close(h);
  // No live objects after close means each system object made for the handle was released.
  EXPECT_EQ(scene.stats->live_objects, 0);
}

TEST(CInterface, ReadEepromBoundaryAndEmptyReads) {
  auto scene = InstallCamera();
  DorixHandle h = openFirst();
  uint8_t buf[8];
  // 65530 + 6 ends exactly at 65536, the last allowed end; one byte more was rejected in the
  // table.
  EXPECT_EQ(dorix_read_eeprom(h, 65530, buf, 6, 0), 0) << lastError(h);
  scene.camera().clearLog();
  EXPECT_EQ(dorix_read_eeprom(h, 0, nullptr, 0, 0), 0) << "a null buffer of length 0 reads nothing";
  // The empty read made no request to the device.
  EXPECT_TRUE(scene.camera().log().empty());
  dorix_close(h);
  scene.expectNoViolations();
}

}  // namespace
}  // namespace libdorix
