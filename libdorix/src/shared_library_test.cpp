// libdorix.so as the program meets it: loaded at run time, functions looked up
// by name, the simulated camera chosen through DORIX_SIM_SCENARIO. Each test
// loads a fresh copy of the file, so each starts with fresh library state.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "libdorix/include/dorix.h"
#include "testing/tempdir.h"

namespace {

const std::set<std::string> kExports = {
    "dorix_version",    "dorix_list",           "dorix_open",        "dorix_close",
    "dorix_get_info",   "dorix_chip",           "dorix_asic_read",   "dorix_sensor_read",
    "dorix_set_integration", "dorix_read_eeprom", "dorix_read_calibration", "dorix_start",
    "dorix_read_frame", "dorix_stop",           "dorix_last_error",
    // The Linux build adds the simulated camera's control; Windows exports only the 15 above.
    "dorix_sim_control",
};

TEST(SharedLibrary, ExportsExactlyTheCInterface) {
  std::string command = std::string("nm -D --defined-only ") + DORIX_SO_PATH;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    char type = 0;
    char name[400];
    unsigned long long address = 0;
    if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(names, kExports);
}

// A private copy of the library with the given scenario.
class Library {
 public:
  explicit Library(const std::string& scenario_json = "") {
    auto copy = dir_.path() / "libdorix.so";
    std::filesystem::copy_file(DORIX_SO_PATH, copy);
    if (scenario_json.empty()) {
      ::unsetenv("DORIX_SIM_SCENARIO");
    } else {
      auto scenario = dir_.path() / "scenario.json";
      std::ofstream(scenario) << scenario_json;
      ::setenv("DORIX_SIM_SCENARIO", scenario.c_str(), 1);
    }
    handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~Library() {
    ::unsetenv("DORIX_SIM_SCENARIO");
    // Never unloaded, like the program does: the library has no unload step.
  }

  template <class F>
  F* fn(const char* name) {
    void* p = dlsym(handle_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F*>(p);
  }

  std::string lastError(DorixHandle h) {
    char buf[512];
    fn<decltype(dorix_last_error)>("dorix_last_error")(h, buf, sizeof buf);
    return buf;
  }

 private:
  zenu::testing::TempDir dir_;
  void* handle_ = nullptr;
};

TEST(SharedLibrary, DefaultSceneHasOneCameraWithGoodBlocks) {
  Library lib;
  auto list = lib.fn<decltype(dorix_list)>("dorix_list");
  auto open = lib.fn<decltype(dorix_open)>("dorix_open");
  auto close = lib.fn<decltype(dorix_close)>("dorix_close");
  auto chip = lib.fn<decltype(dorix_chip)>("dorix_chip");
  auto calibration = lib.fn<decltype(dorix_read_calibration)>("dorix_read_calibration");
  auto sensor = lib.fn<decltype(dorix_sensor_read)>("dorix_sensor_read");
  auto integration = lib.fn<decltype(dorix_set_integration)>("dorix_set_integration");

  EXPECT_EQ(lib.fn<decltype(dorix_version)>("dorix_version")(), 256);
  DorixInfo info[2];
  ASSERT_EQ(list(info, 2), 1) << "the other vendor's webcam is left out";
  EXPECT_STREQ(info[0].Product, "CS20 Depth Camera");
  EXPECT_EQ(info[0].ProductID, 2);

  DorixHandle h = nullptr;
  ASSERT_EQ(open(0, &h), 0) << lib.lastError(nullptr);
  uint8_t id = 0, map = 9;
  ASSERT_EQ(chip(h, &id, &map), 0);
  EXPECT_EQ(id, 0x15);
  EXPECT_EQ(map, 0);
  for (uint32_t width : {320u, 640u}) {
    uint8_t block[2048];
    int32_t n = calibration(h, width, block, sizeof block);
    ASSERT_GT(n, 24) << lib.lastError(h);
    EXPECT_EQ(block[16], 1);
    EXPECT_EQ(block[19], 4);
    EXPECT_EQ(block[22] | block[23] << 8, n - 24);
  }
  uint16_t value = 0;
  ASSERT_EQ(sensor(h, 0x0202, &value), 0);
  EXPECT_EQ(value, 12);
  ASSERT_EQ(integration(h, 20), 0);
  ASSERT_EQ(sensor(h, 0x0202, &value), 0);
  EXPECT_EQ(value, 20);
  close(h);
}

TEST(SharedLibrary, ScenarioChoosesDevicesAndFaults) {
  Library lib(R"({"devices": [
      {"symbolic_link": "\\\\?\\USB#VID_2222&PID_0001#a", "chip_id_map0": 0, "chip_id_map1": 18},
      {"symbolic_link": "\\\\?\\USB#VID_2222&PID_0003#b", "eeprom_writes": [{"address": "0x0c16", "hex": "e907"}]}
    ]})");
  auto list = lib.fn<decltype(dorix_list)>("dorix_list");
  auto open = lib.fn<decltype(dorix_open)>("dorix_open");
  auto close = lib.fn<decltype(dorix_close)>("dorix_close");
  auto chip = lib.fn<decltype(dorix_chip)>("dorix_chip");
  auto calibration = lib.fn<decltype(dorix_read_calibration)>("dorix_read_calibration");

  DorixInfo info[2];
  ASSERT_EQ(list(info, 2), 2);
  DorixHandle h = nullptr;
  ASSERT_EQ(open(info[0].LocationID, &h), 0);
  EXPECT_EQ(chip(h, nullptr, nullptr), -1);
  EXPECT_EQ(lib.lastError(h),
            "USB bridge not available: unknown Sonix chip (chip id registers: 0x101f=0x00, 0x80f0=0x12)");
  close(h);

  ASSERT_EQ(open(info[1].LocationID, &h), 0);
  uint8_t block[2048];
  EXPECT_EQ(calibration(h, 640, block, sizeof block), -4);
  EXPECT_EQ(lib.lastError(h), "calibration block at 0x0c00 has bad length 2025");
  close(h);
}

TEST(SharedLibrary, UnreadableScenarioListsNothing) {
  Library lib(R"({"devices": [{"chip": 5}]})");
  EXPECT_EQ(lib.fn<decltype(dorix_list)>("dorix_list")(nullptr, 0), 0);
  DorixHandle h = nullptr;
  EXPECT_EQ(lib.fn<decltype(dorix_open)>("dorix_open")(0, &h), -1);
}

}  // namespace
