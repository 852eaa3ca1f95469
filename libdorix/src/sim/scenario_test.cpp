/*
 * Checks ParseScenario from the outside: each test parses one JSON text and reads the resulting
 * SimScene, its start-up result, its enumeration fault and each device's config. Together the
 * tests cover the default scene from an empty object, the device keys with both number forms, the
 * per-device scene object, and the reasons refused texts give, which name the path to the bad
 * value such as devices[0].scene.box.
 */
#include "libdorix/src/sim/scenario.h"

#include <gtest/gtest.h>

#include <fstream>

#include "libdorix/src/sim/calibration_blocks.h"
#include "testing/tempdir.h"

namespace libdorix::sim {
namespace {

// An empty object changes nothing: the webcam comes first and the camera second, and the camera's
// EEPROM carries the built-in 640 block from 0x0C00, so 0x0C10 is offset 0x10 into that block.
TEST(Scenario, EmptyScenarioIsTheDefaultScene) {
  auto scene = ParseScenario("{}");
  EXPECT_EQ(scene.startup_hr, 0u);
  EXPECT_FALSE(scene.enumeration_fault);
  ASSERT_EQ(scene.devices.size(), 2u);
  EXPECT_EQ(scene.devices[0]->config().friendly_name, "Integrated Webcam");
  EXPECT_EQ(scene.devices[1]->config().friendly_name, "CS20 Depth Camera");
  EXPECT_EQ(scene.devices[1]->config().eeprom[0x0C10], 0x01) << "the 640 block's marker";
}

// The file block is the built-in 320 block with byte 30 flipped, inside the payload that starts at
// 24, so the EEPROM check can tell the file's copy from the built-in one at 0x0400.
TEST(Scenario, DevicesAndFaults) {
  zenu::testing::TempDir dir;
  auto block = BuiltinCalibrationBlock(320);
  block[30] ^= 0xFF;
  auto path = dir.path() / "block320.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(block.data()),
                                              static_cast<std::streamsize>(block.size()));
  // Numbers come in both forms: 2147500037 is 0x80004005 and 1040 is 0x0410, chip_id as text sets
  // both chip id registers, and the JSON escape in the name must come out as the three UTF-8 bytes
  // E2 82 AC. The second read failure names only a register.
  std::string json = R"({
    "startup_hresult": "0x80070005",
    "enumeration_failure": {"step": "IMFAttributes::SetGUID", "hresult": 2147500037},
    "devices": [
      {"symbolic_link": "usb#vid_2222&pid_0009#x", "friendly_name": "Cam \u20ac",
       "chip_id": "0x86", "i2c_map": 1, "busy_polls": 3, "done_status": 5, "nack_slaves": [16],
       "read_failures": [{"register": "0x101f", "hresult": "0x8007048f", "times": 2}, {"register": 4}],
       "disconnect_at_request": 100, "present_for_enumerations": 1, "integration": 20,
       "extension_unit": false, "node_type_failures": [1, 2],
       "calibration_files": {"320": ")" + path.generic_string() + R"("},
       "eeprom_writes": [{"address": "0x0c16", "hex": "e907"}],
       "flaky_eeprom": [{"address": 1040, "failures": 2}], "unreadable_eeprom": ["0x0c30"]},
      {"activate_hresult": "0xc00d3704"}
    ]})";
  auto scene = ParseScenario(json);
  EXPECT_EQ(scene.startup_hr, 0x80070005u);
  ASSERT_TRUE(scene.enumeration_fault);
  // The text step IMFAttributes::SetGUID maps to EnumStep::SetSourceType.
  EXPECT_EQ(scene.enumeration_fault->step, platform::EnumStep::SetSourceType);
  EXPECT_EQ(scene.enumeration_fault->hr, 0x80004005u);
  ASSERT_EQ(scene.devices.size(), 2u);
  const auto& c = scene.devices[0]->config();
  EXPECT_EQ(c.symbolic_link, "usb#vid_2222&pid_0009#x");
  EXPECT_EQ(c.friendly_name, "Cam \xE2\x82\xAC");
  EXPECT_EQ(c.chip_id_map0, 0x86);
  EXPECT_EQ(c.chip_id_map1, 0x86);
  EXPECT_EQ(c.i2c_map, 1);
  EXPECT_EQ(c.busy_polls, 3u);
  EXPECT_EQ(c.done_status, 5);
  EXPECT_TRUE(c.nack_slaves.contains(0x10));
  ASSERT_EQ(c.read_failures.size(), 2u);
  EXPECT_EQ(c.read_failures[0].reg, 0x101F);
  EXPECT_EQ(c.read_failures[0].hr, 0x8007048Fu);
  EXPECT_EQ(c.read_failures[0].times, 2u);
  EXPECT_EQ(c.read_failures[1].hr, 0x80004005u) << "a generic failure by default";
  EXPECT_EQ(c.disconnect_at_request, 100u);
  EXPECT_EQ(c.present_for_enumerations, 1u);
  // The integration time is a big-endian word at sensor 0x0202 and 0x0203, so 20 lands in the low
  // byte at 0x0203.
  EXPECT_EQ(c.sensor[0x0203], 20);
  EXPECT_FALSE(c.extension_unit);
  EXPECT_EQ(c.node_type_failures, (std::set<uint32_t>{1, 2}));
  // The whole file block, flipped byte included, sits from 0x0400 on.
  EXPECT_EQ(std::vector<uint8_t>(c.eeprom.begin() + 0x400, c.eeprom.begin() + 0x400 + static_cast<long>(block.size())), block);
  // The hex pairs go in order from the address, E9 then 07, and win over the built-in 640 block
  // that also covers 0x0C16.
  EXPECT_EQ(c.eeprom[0x0C16], 0xE9);
  EXPECT_EQ(c.eeprom[0x0C17], 0x07);
  EXPECT_EQ(c.flaky_eeprom.at(0x0410), 2u);
  EXPECT_TRUE(c.unreadable_eeprom.contains(0x0C30));
  EXPECT_EQ(scene.devices[1]->config().activate_hr, 0xC00D3704u);
  EXPECT_EQ(scene.devices[1]->config().friendly_name, "CS20 Depth Camera") << "devices start as the default camera";
}

// A box object inside scene sets placed and clears the default box; a scene without box keeps
// neither; a device without scene keeps the default FrameScene. temporal_noise defaults to true
// and reflectance to 0.6 when not given.
TEST(Scenario, SceneObject) {
  auto scene = ParseScenario(R"({"devices": [
    {"scene": {"table_mm": 900, "tilt_x_deg": 5, "box": {"length": 300, "width": 200, "height": 120,
                                                         "a": 40, "b": -20, "yaw_deg": 15}}},
    {"scene": {"table_mm": 700, "temporal_noise": false, "reflectance": 0.9}}, {}]})");
  ASSERT_EQ(scene.devices.size(), 3u);
  const FrameScene& boxed = scene.devices[0]->config().stream.scene;
  EXPECT_EQ(boxed.table_mm, 900);
  EXPECT_EQ(boxed.tilt_x_deg, 5);
  EXPECT_FALSE(boxed.box) << "the scene's box replaces the default one";
  EXPECT_EQ(boxed.placed, (TableBox{300, 200, 120, 40, -20, 15}));
  const FrameScene& bare = scene.devices[1]->config().stream.scene;
  EXPECT_FALSE(bare.box);
  EXPECT_FALSE(bare.placed);
  EXPECT_FALSE(bare.temporal_noise);
  EXPECT_TRUE(boxed.temporal_noise);
  EXPECT_EQ(bare.reflectance, 0.9);
  EXPECT_EQ(boxed.reflectance, 0.6) << "a matte carton";
  EXPECT_EQ(scene.devices[2]->config().stream.scene, FrameScene{}) << "the default: table and centred box";
}

// Each row pairs a refused text with part of its reason, matched as a substring, so a row can name
// just the tail. Hex texts with bad digits and negative numbers share one reason, and reflectance
// is refused both at 0 and above 1.
TEST(Scenario, Refusals) {
  struct Row {
    const char* json;
    const char* reason;
  };
  const Row rows[] = {
      {"[", "not JSON"},
      {"[]", "scenario: want an object"},
      {R"({"devics": []})", "scenario: unknown key \"devics\""},
      {R"({"devices": [{"chip": 5}]})", "devices[0]: unknown key \"chip\""},
      {R"({"devices": [{"chip_id": 256}]})", "devices[0].chip_id: 256 is above 255"},
      {R"({"devices": [{"chip_id": "0x1g"}]})", "devices[0].chip_id: want a non-negative number"},
      {R"({"devices": [{"chip_id": -1}]})", "devices[0].chip_id: want a non-negative number"},
      {R"({"devices": [{"activate_null": 1}]})", "devices[0].activate_null: want true or false"},
      {R"({"devices": [{"eeprom_writes": [{"address": 0, "hex": "abc"}]}]})", "odd number of hex digits"},
      {R"({"devices": [{"calibration_files": {"320": "/nonexistent/block.bin"}}]})", "cannot read /nonexistent/block.bin"},
      {R"({"enumeration_failure": {"step": "MFStartup"}})", "unknown step \"MFStartup\""},
      {R"({"devices": [{"scene": {"table": 800}}]})", "devices[0].scene: unknown key \"table\""},
      {R"({"devices": [{"scene": {"box": {"height": 0}}}]})", "devices[0].scene.box: sizes must be positive"},
      {R"({"devices": [{"scene": {"table_mm": "far"}}]})", "devices[0].scene.table_mm: not a number"},
      {R"({"devices": [{"scene": {"temporal_noise": 0}}]})", "devices[0].scene.temporal_noise: want true or false"},
      {R"({"devices": [{"scene": {"reflectance": 0}}]})", "devices[0].scene.reflectance: not a share of the light"},
      {R"({"devices": [{"scene": {"reflectance": 1.5}}]})", "devices[0].scene.reflectance: not a share of the light"},
      {R"({"devices": [{"replay_folder": "/nonexistent/replay"}]})", "devices[0].replay_folder: cannot list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    try {
      ParseScenario(row.json);
      // Reached only when ParseScenario returned instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace libdorix::sim
