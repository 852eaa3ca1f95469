// Listing and opening cameras: the link rules, the choice by location, the
// bridge set-up with the chip identification, and the failures of opening.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "libdorix/include/dorix.h"
#include "libdorix/src/discovery.h"
#include "libdorix/src/sim/sim_test_support.h"
#include "libdorix/src/text.h"

namespace libdorix {
namespace {

using sim::InstallCamera;
using sim::SimCameraConfig;

std::string lastError(DorixHandle h) {
  char buf[512];
  dorix_last_error(h, buf, sizeof buf);
  return buf;
}

sim::InstalledScene installLinks(const std::vector<std::string>& links) {
  sim::SimScene scene;
  for (const auto& link : links) {
    auto c = sim::DefaultCameraConfig();
    c.symbolic_link = link;
    scene.devices.push_back(std::make_shared<sim::SimCamera>(c));
  }
  return sim::Install(std::move(scene));
}

TEST(Listing, LinkTable) {
  struct Row {
    std::string link;
    bool listed;
    uint16_t product;
    std::optional<uint32_t> location;
  };
  // The four bytes after the first "vid_" must read as exactly 0x2222 for a link to be listed. A
  // missing or unreadable "pid_" only sets the product to 0. A leading '+' is accepted as part of
  // the hex number, so "+0a1" reads as 0x00A1 and "+222" reads as 0x222, which is not this vendor.
  const Row rows[] = {
      {"USB#VID_2222&PID_0002", true, 0x0002, 0x9E058579},
      {"usb#vid_2222&pid_0002", true, 0x0002, 0x9E058579},
      {"usb#vid_2222&pid_0001", true, 0x0001, 0xA1058A31},
      {"usb#vid_2222&pid_00", true, 0, std::nullopt},     // "pid_" with two characters left
      {"usb#vid_2222&pid_+0a1", true, 0x00A1, std::nullopt},
      {"usb#vid_2222&pid_0x12", true, 0, std::nullopt},   // not hexadecimal
      {"usb#vid_2222", true, 0, std::nullopt},             // no "pid_" at all
      {"usb#vid_zz22&vid_2222&pid_0001", false, 0, std::nullopt},  // only the first "vid_" counts
      {"usb#vid_04f2&pid_b6d9", false, 0, std::nullopt},
      {"usb#vid_+222&pid_0001", false, 0, std::nullopt},  // 0x222, another vendor
      {"usb#vid_222", false, 0, std::nullopt},
      {"usb#vid_22\xC3\xA9&pid_0001", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    auto scene = installLinks({row.link});
    DorixInfo info{};
    // dorix_list returns the number of cameras found and fills at most `capacity` entries.
    ASSERT_EQ(dorix_list(&info, 1), row.listed ? 1 : 0);
    if (!row.listed) continue;
    EXPECT_EQ(info.VendorID, 0x2222);
    EXPECT_EQ(info.ProductID, row.product);
    // The unique id keeps at most the first 63 bytes of the link, in the link's original case.
    // Only the location id is computed from the lower-cased form.
    EXPECT_EQ(info.UniqueID, row.link.substr(0, 63)) << "the link keeps its case";
    // location_id always sets bit 0, so every listed location is odd and never 0. Location 0 is
    // free to mean "first camera".
    EXPECT_EQ(info.LocationID & 1, 1u);
    if (row.location) {
      EXPECT_EQ(info.LocationID, *row.location);
    }
  }
}

TEST(Listing, LocationIgnoresAsciiCase) {
  // This is the same value the table expects for "USB#VID_2222&PID_0002", since the hash is taken
  // of the lower-cased link. The empty string hashes to the FNV-1a offset basis, which is odd
  // already, so setting bit 0 leaves it unchanged.
  EXPECT_EQ(location_id("usb#vid_2222&pid_0002"), 0x9E058579u);
  EXPECT_EQ(location_id(""), 0x811C9DC5u);  // already odd
}

TEST(Listing, EnumerationFailuresListNothing) {
  for (auto step : {platform::EnumStep::CreateAttributes, platform::EnumStep::SetSourceType,
                    platform::EnumStep::EnumDeviceSources}) {
    sim::SimScene scene = sim::DefaultScene();
    // Each enumeration step fails in turn. Both listing and opening then behave as if no camera
    // were attached: the list is empty, and the open fails with NotFound in the global slot.
    scene.enumeration_fault = sim::EnumerationFault{step, 0x80004005, false};
    auto installed = sim::Install(std::move(scene));
    EXPECT_EQ(dorix_list(nullptr, 0), 0);
    DorixHandle h = nullptr;
    EXPECT_EQ(dorix_open(0, &h), -1);
    EXPECT_EQ(lastError(nullptr), "no CS20 camera (USB vendor 0x2222) attached");
  }
  sim::SimScene scene = sim::DefaultScene();
  // The second form of fault has HRESULT 0 and its last field set, and it still lists nothing.
  scene.enumeration_fault = sim::EnumerationFault{platform::EnumStep::CreateAttributes, 0, true};
  auto installed = sim::Install(std::move(scene));
  EXPECT_EQ(dorix_list(nullptr, 0), 0);
}

TEST(Listing, FailedStartIsFinalForTheProcess) {
  sim::SimScene scene = sim::DefaultScene();
  scene.startup_hr = 0x80070005;
  auto installed = sim::Install(std::move(scene));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dorix_list(nullptr, 0), 0);
    DorixHandle h = nullptr;
    EXPECT_EQ(dorix_open(0, &h), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(lastError(nullptr), "no CS20 camera (USB vendor 0x2222) attached");
  }
  // The runtime runs MFStartup once and keeps its failure. Later calls return the stored error
  // instead of retrying.
  EXPECT_EQ(installed.stats->startups, 1) << "started once, never again";
  auto runtime = CurrentRuntime();
  auto started = runtime->ensure_media_foundation();
  ASSERT_FALSE(started);
  // 0x80070005 maps to Permission with the privacy-settings hint, just as it does for any other
  // context passed to from_hresult.
  EXPECT_EQ(started.error().kind, ErrorKind::Permission);
  EXPECT_EQ(started.error().message,
            "MFStartup failed: HRESULT 0x80070005 (Windows Settings > Privacy & security > Camera: allow "
            "desktop apps to use the camera)");
}

TEST(Opening, LocationChoosesTheCamera) {
  auto scene = installLinks({"usb#vid_2222&pid_0001#a", "usb#vid_2222&pid_0002#b"});
  DorixInfo infos[2];
  ASSERT_EQ(dorix_list(infos, 2), 2);

  DorixHandle h = nullptr;
  ASSERT_EQ(dorix_open(0, &h), 0);
  DorixInfo info;
  ASSERT_EQ(dorix_get_info(h, &info), 0);
  // With location 0 the open takes the first camera in enumeration order. Any other location must
  // equal a listed LocationID.
  EXPECT_EQ(info.ProductID, 1) << "location 0 is the first in enumeration order";
  dorix_close(h);

  ASSERT_EQ(dorix_open(infos[1].LocationID, &h), 0);
  ASSERT_EQ(dorix_get_info(h, &info), 0);
  EXPECT_EQ(info.ProductID, 2);
  dorix_close(h);

  // The handle is set to a non-null value first, so the test can see dorix_open clear it on
  // failure.
  h = reinterpret_cast<DorixHandle>(0x1);
  // Both ids are odd, so their XOR has bit 0 clear, and XOR with 2 leaves bit 0 alone. The
  // requested location is therefore even and matches neither listed camera.
  EXPECT_EQ(dorix_open(infos[0].LocationID ^ infos[1].LocationID ^ 2, &h), -1);
  EXPECT_EQ(h, nullptr) << "the handle address is cleared";
  EXPECT_EQ(lastError(nullptr), "no CS20 camera (USB vendor 0x2222) attached");
  // A failed open must release every simulated object it created.
  EXPECT_EQ(scene.stats->live_objects, 0);
  scene.expectNoViolations();
}

TEST(Opening, CameraGoneBetweenListAndOpen) {
  // The camera appears in the first enumeration only. The open therefore finds it and then fails
  // to find it again, which gives a failure text different from the one for no camera at all.
  auto scene = InstallCamera([](SimCameraConfig& c) { c.present_for_enumerations = 1; });
  DorixHandle h = nullptr;
  EXPECT_EQ(dorix_open(0, &h), -1);
  EXPECT_EQ(lastError(nullptr), "camera is no longer attached");
  EXPECT_EQ(scene.stats->live_objects, 0);
}

TEST(Opening, LinkMatchIgnoresAsciiCase) {
  // The second enumeration hands the link back in another case.
  sim::SimScene scene;
  auto upper = sim::DefaultCameraConfig();
  upper.present_for_enumerations = 1;
  auto lower = sim::DefaultCameraConfig();
  lower.symbolic_link = ascii_lower(upper.symbolic_link);
  lower.friendly_name = "second enumeration";
  scene.devices = {std::make_shared<sim::SimCamera>(upper), std::make_shared<sim::SimCamera>(lower)};
  auto installed = sim::Install(std::move(scene));
  DorixHandle h = nullptr;
  ASSERT_EQ(dorix_open(0, &h), 0) << lastError(nullptr);
  DorixInfo info;
  ASSERT_EQ(dorix_get_info(h, &info), 0);
  // The handle's description comes from the first listing, not from the friendly name seen in the
  // later enumeration.
  EXPECT_STREQ(info.Product, "CS20 Depth Camera") << "the description is the listed one";
  dorix_close(h);
}

TEST(Opening, ActivationFailures) {
  struct Row {
    const char* name;
    std::function<void(SimCameraConfig&)> edit;
    int32_t code;
    std::string text;
  };
  // The codes follow from_hresult: access denied gives Permission (-3), the busy HRESULT gives Io
  // (-2) with its hint, device removed gives Disconnected (-8), and a missing object gives
  // no_object's Io. The hex in each message is lower-case.
  const Row rows[] = {
      {"access denied", [](SimCameraConfig& c) { c.activate_hr = 0x80070005; }, -3,
       "IMFActivate::ActivateObject failed: HRESULT 0x80070005 (Windows Settings > Privacy & security > "
       "Camera: allow desktop apps to use the camera)"},
      {"in use", [](SimCameraConfig& c) { c.activate_hr = 0xC00D3704; }, -2,
       "IMFActivate::ActivateObject failed: HRESULT 0xc00d3704 (the camera may be in use by another program)"},
      {"removed", [](SimCameraConfig& c) { c.activate_hr = 0x80070651; }, -8,
       "IMFActivate::ActivateObject failed: HRESULT 0x80070651"},
      {"no object", [](SimCameraConfig& c) { c.activate_null = true; }, -2, "ActivateObject returned no object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto scene = InstallCamera(row.edit);
    DorixHandle h = nullptr;
    EXPECT_EQ(dorix_open(0, &h), row.code);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(lastError(nullptr), row.text);
    EXPECT_EQ(scene.stats->live_objects, 0);
  }
}

// Chip identification: map 0's register first, then map 1's; a recognised id
// picks the map of its list; an unknown chip or a missing unit is stored and
// the open succeeds; a vanished device fails the open.
TEST(Opening, ChipIdentificationTable) {
  struct Row {
    const char* name;
    std::function<void(SimCameraConfig&)> edit;
    int32_t open;
    uint8_t chip;
    uint8_t map;
    std::string stored;  // the bridge failure dorix_chip reports, when not ""
    // This is the value dorix_chip returns: 0, or the kind of the stored bridge failure.
    int32_t chip_code;
  };
  const uint32_t kFail = 0x80004005;
  // Disconnected HRESULTs during bridge set-up fail the open with -8. Every other bridge failure
  // is stored with the "USB bridge not available: " prefix; the open still succeeds and dorix_chip
  // reports the failure later.
  const Row rows[] = {
      {"map 0 chip", [](SimCameraConfig&) {}, 0, 0x15, 0, "", 0},
      {"map 1 chip at map 0's register",
       [](SimCameraConfig& c) {
         // 0x85 read at map 0's register is a recognised map 1 chip, so the map chosen is 1, not
         // the map of the register that was read.
         c.chip_id_map0 = 0x85;
         c.i2c_map = 1;
       },
       0, 0x85, 1, "", 0},
      {"map 0 read fails, map 1 register gives a map 0 chip",
       [&](SimCameraConfig& c) {
         // Map 0's register read fails, so the map 1 register is read. It returns 0x15, a map 0
         // chip, so map 0 is chosen.
         c.read_failures = {{0x101F, kFail, 0}};
         c.chip_id_map1 = 0x15;
       },
       0, 0x15, 0, "", 0},
      {"unknown at map 0, map 1 chip at map 1",
       [](SimCameraConfig& c) {
         c.chip_id_map0 = 0x12;
         c.chip_id_map1 = 0x86;
         c.i2c_map = 1;
       },
       0, 0x86, 1, "", 0},
      {"unknown chip",
       [](SimCameraConfig& c) {
         // The unknown-chip message lists each register that was read together with its value. In
         // the next row both reads fail, so the list between the parentheses is empty.
         c.chip_id_map0 = 0x00;
         c.chip_id_map1 = 0x12;
       },
       0, 0, 0, "USB bridge not available: unknown Sonix chip (chip id registers: 0x101f=0x00, 0x80f0=0x12)", -1},
      {"both reads fail",
       [&](SimCameraConfig& c) { c.read_failures = {{0x101F, kFail, 0}, {0x80F0, 0x80070005, 0}}; },
       0, 0, 0, "USB bridge not available: unknown Sonix chip (chip id registers: )", -1},
      {"no extension unit", [](SimCameraConfig& c) { c.extension_unit.reset(); }, 0, 0, 0,
       "USB bridge not available: the camera's extension unit was not found in its KS topology", -1},
      {"extension unit's type unreadable", [](SimCameraConfig& c) { c.node_type_failures = {3}; }, 0, 0, 0,
       "USB bridge not available: the camera's extension unit was not found in its KS topology", -1},
      {"probes of other units fail as unplugged", [](SimCameraConfig& c) { c.probe_failure_hr = 0x8007048F; },
       0, 0x15, 0, "", 0},
      {"no KS control", [](SimCameraConfig& c) { c.ks_control_hr = 0x80004002; }, 0, 0, 0,
       "USB bridge not available: IKsControl failed: HRESULT 0x80004002", -2},
      {"null KS control", [](SimCameraConfig& c) { c.ks_control_null = true; }, 0, 0, 0,
       "USB bridge not available: IKsControl returned no object", -2},
      {"null topology", [](SimCameraConfig& c) { c.topology_null = true; }, 0, 0, 0,
       "USB bridge not available: IKsTopologyInfo returned no object", -2},
      {"node count fails", [](SimCameraConfig& c) { c.num_nodes_hr = 0x80070005; }, 0, 0, 0,
       "USB bridge not available: IKsTopologyInfo::get_NumNodes failed: HRESULT 0x80070005 (Windows Settings > "
       "Privacy & security > Camera: allow desktop apps to use the camera)",
       -3},
      {"chip read unplugged", [](SimCameraConfig& c) { c.read_failures = {{0x101F, 0x8007048F, 0}}; }, -8, 0, 0,
       "", 0},
      {"unplugged at the topology", [](SimCameraConfig& c) { c.num_nodes_hr = 0x80070651; }, -8, 0, 0, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto scene = InstallCamera(row.edit);
    DorixHandle h = nullptr;
    // The failure text is streamed only when the assertion fails, so it explains an unexpected
    // open result.
    ASSERT_EQ(dorix_open(0, &h), row.open) << lastError(nullptr);
    if (row.open != 0) {
      EXPECT_EQ(h, nullptr);
      // The media source is shut down exactly once, even when the open fails after the source was
      // activated.
      EXPECT_EQ(scene.camera().shutdowns(), 1u) << "the media source is shut down";
      EXPECT_EQ(scene.stats->live_objects, 0);
      continue;
    }
    // 0xEE is a marker: if it is still present after the call, dorix_chip wrote nothing because it
    // failed.
    uint8_t chip = 0xEE, map = 0xEE;
    EXPECT_EQ(dorix_chip(h, &chip, &map), row.chip_code);
    if (row.stored.empty()) {
      EXPECT_EQ(chip, row.chip);
      EXPECT_EQ(map, row.map);
      uint16_t value = 0;
      // Register 0x0202 reads 12 only through the I2C master of the map that was chosen. This
      // proves the chosen map is the one actually in use.
      EXPECT_EQ(dorix_sensor_read(h, 0x0202, &value), 0) << lastError(h);
      EXPECT_EQ(value, 12) << "the I2C master of the chosen map answers";
    } else {
      // The stored bridge failure goes to the handle's own slot, not to the global slot.
      EXPECT_EQ(lastError(h), row.stored);
      EXPECT_EQ(chip, 0xEE);
    }
    dorix_close(h);
    EXPECT_EQ(scene.stats->live_objects, 0);
    EXPECT_EQ(scene.camera().shutdowns(), 1u);
    scene.expectNoViolations();
  }
}

// When an unplugged device fails the open, the message is the plain KsProperty failure text,
// without the bridge prefix used for stored failures.
TEST(Opening, ChipReadUnpluggedFailsTheOpenWithTheSystemText) {
  auto scene = InstallCamera([](SimCameraConfig& c) { c.read_failures = {{0x101F, 0x8007048F, 0}}; });
  DorixHandle h = nullptr;
  EXPECT_EQ(dorix_open(0, &h), -8);
  EXPECT_EQ(lastError(nullptr), "IKsControl::KsProperty failed: HRESULT 0x8007048f");
}

TEST(Opening, SameCameraTwiceGivesIndependentHandles) {
  auto scene = InstallCamera();
  DorixHandle a = nullptr, b = nullptr;
  ASSERT_EQ(dorix_open(0, &a), 0);
  ASSERT_EQ(dorix_open(0, &b), 0);
  ASSERT_NE(a, b);
  // The Argument failure is written to a's slot only. b's slot stays empty, and b keeps working
  // after a is closed.
  EXPECT_EQ(dorix_set_integration(a, 40), -7);
  EXPECT_EQ(lastError(b), "") << "each handle has its own slot";
  dorix_close(a);
  uint8_t chip = 0;
  EXPECT_EQ(dorix_chip(b, &chip, nullptr), 0);
  dorix_close(b);
  EXPECT_EQ(scene.stats->live_objects, 0);
}

TEST(Opening, RequestEncoding) {
  // This is node 3 with a Get request.
  auto get = ks_request(3, 1, KsDirection::Get);
  const uint8_t expected[32] = {0x70, 0x33, 0xF0, 0x28, 0x11, 0x63, 0x2E, 0x4A, 0xBA, 0x2C, 0x68,
                                0x90, 0xEB, 0x33, 0x40, 0x16, 1,    0,    0,    0,    0x01, 0,
                                0,    0x10, 3,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(std::memcmp(get.data(), expected, 32), 0);
  // Byte 20 follows the direction (1 for Get, 2 for Set) while byte 23 stays 0x10. Bytes 24–27
  // hold the node id least significant byte first, so 0x01020304 appears as 04 at byte 24 and 01
  // at byte 27.
  auto set = ks_request(0x01020304, 1, KsDirection::Set);
  EXPECT_EQ(set[20], 0x02);
  EXPECT_EQ(set[23], 0x10);
  EXPECT_EQ(set[24], 0x04);
  EXPECT_EQ(set[27], 0x01);
}

}  // namespace
}  // namespace libdorix
