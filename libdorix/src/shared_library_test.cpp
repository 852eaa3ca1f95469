// libdorix.so as the program meets it: loaded at run time, functions looked up
// by name, the simulated camera chosen through DORIX_SIM_SCENARIO. Each test
// loads a fresh copy of the file, so each starts with fresh library state.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "libdorix/include/dorix.h"
#include "testing/tempdir.h"

namespace {

// Compared for equality, so an extra or a missing defined symbol both fail the test.
const std::set<std::string> kExports = {
    "dorix_version",    "dorix_list",           "dorix_open",        "dorix_close",
    "dorix_get_info",   "dorix_chip",           "dorix_asic_read",   "dorix_sensor_read",
    "dorix_set_integration", "dorix_read_eeprom", "dorix_read_calibration", "dorix_start",
    "dorix_read_frame", "dorix_stop",           "dorix_last_error",
    // The Linux build adds the simulated camera's control; Windows exports only the 15 above.
    "dorix_sim_control",
};

TEST(SharedLibrary, ExportsExactlyTheCInterface) {
  // Lists the dynamic symbols the file defines, not those it imports.
  std::string command = std::string("nm -D --defined-only ") + DORIX_SO_PATH;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    char type = 0;
    char name[400];
    unsigned long long address = 0;
    // Lines without an address, a type letter and a name, such as blank lines, are skipped.
    if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) names.insert(name);
  }
  // Zero means nm ran and exited successfully.
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(names, kExports);
}

// A private copy of the library with the given scenario.
class Library {
 public:
  // Loading a private copy gives a new image; dlopen on the same path again would hand back the
  // image already loaded.
  explicit Library(const std::string& scenario_json = "") {
    auto copy = dir_.path() / "libdorix.so";
    std::filesystem::copy_file(DORIX_SO_PATH, copy);
    // With no scenario the variable is removed, so a value left by an earlier test has no effect.
    if (scenario_json.empty()) {
      ::unsetenv("DORIX_SIM_SCENARIO");
    } else {
      auto scenario = dir_.path() / "scenario.json";
      std::ofstream(scenario) << scenario_json;
      ::setenv("DORIX_SIM_SCENARIO", scenario.c_str(), 1);
    }
    // RTLD_NOW resolves every symbol at load; RTLD_LOCAL keeps this copy's symbols from binding to
    // another loaded copy.
    handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~Library() {
    ::unsetenv("DORIX_SIM_SCENARIO");
    // Never unloaded, like the program does: the library has no unload step.
  }

  // A name that is not found is a test failure, and the returned pointer is then null.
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

// map starts at 9 so that reading 0 shows the call wrote it. For both widths the block has a
// 24-byte header: byte 16 is 1, byte 19 is 4, and bytes 22 and 23, little-endian, hold n − 24, the
// payload length. Register 0x0202 reads 12 until set_integration(20) makes it 20.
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
  // The first device's chip registers read 0 and 18, which the error shows as 0x12. The second
  // writes e9 07 at 0x0c16, which is offset 22 of the block at 0x0c00. That is the little-endian
  // length field, 0x07e9 = 2025, so reading the block returns -4.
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

// Taken by value, so += leaves the caller's path alone.
std::filesystem::path suffixed(std::filesystem::path path, const char* suffix) { return path += suffix; }

// A command written by the file protocol and its reply, or "" when none came.
std::string sendFile(const std::filesystem::path& path, const std::string& json) {
  // The command is written under a temporary name and then renamed, so the watcher never sees half
  // a command.
  std::ofstream(suffixed(path, ".tmp"), std::ios::binary) << json;
  std::filesystem::rename(suffixed(path, ".tmp"), path);
  const auto reply = suffixed(path, ".reply");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms and gives up after 20 s. The reply is deleted afterwards, so the next command
  // waits for its own reply.
  while (!std::filesystem::exists(reply)) {
    if (std::chrono::steady_clock::now() > limit) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(reply, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(reply);
  return text;
}

TEST(SharedLibrary, TakesCommandsFromTheControlFile) {
  zenu::testing::TempDir dir;
  const auto path = dir.path() / "control.json";
  ::setenv("DORIX_SIM_CONTROL", path.c_str(), 1);
  Library lib;
  auto list = lib.fn<decltype(dorix_list)>("dorix_list");
  EXPECT_EQ(list(nullptr, 0), 1) << "the library's first call makes its camera and the file's watcher";
  ::unsetenv("DORIX_SIM_CONTROL");

  EXPECT_EQ(sendFile(path, R"({"op": "fly"})"), R"({"error":"unknown op \"fly\""})");
  EXPECT_EQ(sendFile(path, "not json").substr(0, 10), R"({"error":")");
  // An unplugged camera leaves the list, and replug brings it back.
  EXPECT_EQ(sendFile(path, R"({"op": "unplug"})"), R"({"ok":true})");
  EXPECT_EQ(list(nullptr, 0), 0) << "unplugged: not listed";
  EXPECT_EQ(sendFile(path, R"({"op": "replug"})"), R"({"ok":true})");
  EXPECT_EQ(list(nullptr, 0), 1);
}

TEST(SharedLibrary, UnreadableScenarioListsNothing) {
  // A device entry with only an unknown field spoils the whole scenario: nothing is listed and
  // open fails with -1.
  Library lib(R"({"devices": [{"chip": 5}]})");
  EXPECT_EQ(lib.fn<decltype(dorix_list)>("dorix_list")(nullptr, 0), 0);
  DorixHandle h = nullptr;
  EXPECT_EQ(lib.fn<decltype(dorix_open)>("dorix_open")(0, &h), -1);
}

}  // namespace

// The sample at (row, column) of a raw frame: b0 << 2 | low bits of b1.
int sampleAt(const std::vector<uint8_t>& frame, uint32_t width, uint32_t row, uint32_t column) {
  // Two bytes per sample. For example, bytes 0x40 and 0x03 give 0x40 << 2 | 3 = 259; only the low
  // two bits of the second byte are used.
  std::size_t i = (static_cast<std::size_t>(row) * width + column) * 2;
  return frame[i] << 2 | (frame[i + 1] & 3);
}

TEST(SharedLibrary, StreamsSynthesisedFramesUnderRunTimeControl) {
  Library lib;
  auto open = lib.fn<decltype(dorix_open)>("dorix_open");
  auto close = lib.fn<decltype(dorix_close)>("dorix_close");
  auto start = lib.fn<decltype(dorix_start)>("dorix_start");
  auto read = lib.fn<decltype(dorix_read_frame)>("dorix_read_frame");
  auto stop = lib.fn<decltype(dorix_stop)>("dorix_stop");
  auto control = lib.fn<int32_t(const char*, char*, uint32_t)>("dorix_sim_control");
  auto command = [&](const char* json) {
    char reply[256];
    int32_t r = control(json, reply, sizeof reply);
    return std::make_pair(r, std::string(reply));
  };

  DorixHandle h = nullptr;
  ASSERT_EQ(open(0, &h), 0) << lib.lastError(nullptr);
  constexpr uint32_t kBytes = 640 * 2 * 480;
  std::vector<uint8_t> frame(kBytes);
  DorixFrameInfo info{};
  // The table with the default box; the paced camera runs at 45 fps here.
  ASSERT_EQ(start(h, 640, 480, 4), 0) << lib.lastError(h);
  ASSERT_EQ(read(h, frame.data(), kBytes, 5000, &info), static_cast<int32_t>(kBytes)) << lib.lastError(h);
  EXPECT_EQ(info.Sequence, 4u);
  EXPECT_EQ(info.Width, 640u);
  EXPECT_EQ(info.Height, 480u);
  EXPECT_LT(info.StaleSamples, 16u) << "sensor noise: no frame looks torn";
  EXPECT_EQ(frame[2 * 16], 4) << "frame counter in the metadata row";
  EXPECT_EQ(frame[2 * 182], 0) << "a normal frame";
  const int64_t first_time = info.TimestampNs;
  // A pixel's four samples add up to its brightness: the nearer box top is brighter.
  const auto brightness = [&](uint32_t row, uint32_t column) {
    return sampleAt(frame, 640, row, column) + sampleAt(frame, 640, row, column + 1) +
           sampleAt(frame, 640, row + 1, column) + sampleAt(frame, 640, row + 1, column + 1);
  };
  // Each brightness is a 2 × 2 block of samples; the box centre must beat the corner by more than
  // 200.
  EXPECT_GT(brightness(240, 320), brightness(10, 10) + 200) << "the box stands out";
  const int box_centre = sampleAt(frame, 640, 240, 320);

  ASSERT_EQ(read(h, frame.data(), kBytes, 5000, &info), static_cast<int32_t>(kBytes)) << lib.lastError(h);
  EXPECT_EQ(info.Sequence, 5u);
  EXPECT_EQ(frame[2 * 182], 27) << "the cycle's shuffled frame";
  EXPECT_GT(info.TimestampNs, first_time);
  ASSERT_EQ(stop(h), 0);

  EXPECT_EQ(command(R"({"op": "remove_box"})"), std::make_pair(0, std::string(R"({"ok":true})")));
  // Restarted with no skip, so the frame read is Sequence 0. A present box would make this sample
  // box_centre − 4, so a gap above 8 means the box is gone.
  ASSERT_EQ(start(h, 640, 480, 0), 0) << lib.lastError(h);
  ASSERT_EQ(read(h, frame.data(), kBytes, 5000, &info), static_cast<int32_t>(kBytes)) << lib.lastError(h);
  // The same kind of frame; its samples sit 4 lower (frame 0 against frame 4).
  EXPECT_GT(std::abs(sampleAt(frame, 640, 240, 320) - (box_centre - 4)), 8) << "the box is gone";

  ASSERT_EQ(command(R"({"op": "tear_next"})").first, 0);
  uint32_t most_stale = 0;
  // Up to 12 frames are read until one exceeds the earlier noise bound of 16. The tail is 32768
  // bytes, so a frame ending with all of the previous frame reads as its 16384 words.
  for (int i = 0; i < 12 && most_stale == 0; ++i) {
    ASSERT_EQ(read(h, frame.data(), kBytes, 5000, &info), static_cast<int32_t>(kBytes)) << lib.lastError(h);
    if (info.StaleSamples >= 16) most_stale = info.StaleSamples;
  }
  EXPECT_EQ(most_stale, 16384u) << "the torn frame ends with the previous frame's bytes";

  // Bad commands get DORIX_E_ARGUMENT and an error object as the reply.
  EXPECT_EQ(command(R"({"op": "fly"})").first, DORIX_E_ARGUMENT);
  EXPECT_EQ(command(R"({"op": "fly"})").second, R"({"error":"unknown op \"fly\""})");
  EXPECT_EQ(command("not json").first, DORIX_E_ARGUMENT);
  EXPECT_EQ(command(R"({"op": "unplug", "device": 2})").second, R"({"error":"no such device"})");

  ASSERT_EQ(command(R"({"op": "unplug"})").first, 0);
  int32_t r = 0;
  // Frames already queued are drained with positive counts until the read returns the disconnect.
  // stop still succeeds after the stream has failed.
  while ((r = read(h, frame.data(), kBytes, 5000, &info)) > 0) {
  }
  EXPECT_EQ(r, DORIX_E_DISCONNECTED);
  EXPECT_EQ(lib.lastError(h), "IMFSourceReader::ReadSample failed: HRESULT 0xc00d3ea2");
  ASSERT_EQ(stop(h), 0);
  close(h);

  DorixHandle again = nullptr;
  // The closed camera cannot be opened while unplugged; after replug it opens again, here at 1280
  // × 960, which is 2,457,600 bytes per frame.
  EXPECT_EQ(open(0, &again), DORIX_E_NOT_FOUND) << "unplugged: not listed";
  ASSERT_EQ(command(R"({"op": "replug"})").first, 0);
  ASSERT_EQ(open(0, &again), 0) << lib.lastError(nullptr);
  ASSERT_EQ(start(again, 1280, 960, 0), 0) << lib.lastError(again);
  std::vector<uint8_t> big(1280 * 2 * 960);
  EXPECT_EQ(read(again, big.data(), static_cast<uint32_t>(big.size()), 5000, &info), static_cast<int32_t>(big.size()))
      << lib.lastError(again);
  close(again);
}
