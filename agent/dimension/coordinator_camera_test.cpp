// The coordinator end to end: the library copy the program carries, written
// out and loaded, over its simulated camera, on the real clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/dimension/coordinator.h"
#include "agent/dimension/sensor_camera.h"
#include "dorix/camera/camera.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"
#include "testing/tempdir.h"

namespace zenu::dimension {
namespace {

namespace cam = zenu::testing::camera;
using namespace std::chrono_literals;
using zenu::testing::TempDir;

// Raw frames of a bare table at 800 mm for known unit 0 at 640 x 480, the
// table a millimetre nearer or farther in turn, so consecutive depth images
// differ as a real camera's noisy ones do.
std::string writeTableFrames(const std::filesystem::path& dir) {
  const auto calib = cam::KnownUnitCalibration(0, 640);
  int n = 0;
  for (float mm : {799.0f, 801.0f}) {
    const std::vector<float> depth(640 * 480, mm);
    const auto taps = cam::TapsForScene(calib, 640, 480, 25, depth);
    const cam::RawStream stream(
        {.Width = 640, .Height = 480, .Taps = taps.Func(), .TempHigh = taps.TempHigh, .TempLow = taps.TempLow});
    for (int kind = 0; kind < 4; kind++, n++) {
      const auto bytes = stream.Bytes(uint64_t(n));
      std::ofstream f(dir / fmt::format("frame_{:04d}.yuyv", n), std::ios::binary);
      if (!f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()))) return "write failed";
    }
  }
  return "";
}

// The simulated camera streaming that table, through a fresh write-out of the
// carried library.
struct SimCamera {
  SimCamera() {
    written = writeTableFrames(frames.path());
    for (int w : {320, 640}) {
      const auto p = blocks.path() / fmt::format("block_{}.bin", w);
      const auto b = cam::BuildEEPROMBlock(cam::KnownUnitPayload(0, w));
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    const auto scenario = blocks.path() / "scenario.json";
    std::ofstream(scenario) << fmt::format(
        R"({{"devices": [{{"calibration_files": {{"320": "{}", "640": "{}"}}, "replay_folder": "{}"}}]}})",
        (blocks.path() / "block_320.bin").string(), (blocks.path() / "block_640.bin").string(),
        frames.path().string());
    ::setenv("DORIX_SIM_SCENARIO", scenario.c_str(), 1);
    loader = std::make_unique<dorix::camera::Loader>(
        dorix::camera::SystemDynLib(), [d = exe.path()]() -> Result<std::filesystem::path> { return d; },
        [d = cache.path()] { return dorix::camera::extractEmbedded(dorix::camera::embeddedLibrary(), d); });
  }
  ~SimCamera() { ::unsetenv("DORIX_SIM_SCENARIO"); }

  std::shared_ptr<CameraLibrary> library() {
    return LiveCamera({.Loader = loader.get(), .ExecutableDir = exe.path(), .CacheDir = cache.path()});
  }

  // A run-time command to the simulated camera of the loaded library.
  void control(const std::string& json) {
    auto dl = dorix::camera::SystemDynLib();
    auto lib = dl->Open(loader->LoadedPath());
    ASSERT_TRUE(lib) << lib.error();
    auto sym = dl->Symbol(*lib, "dorix_sim_control");
    ASSERT_TRUE(sym) << sym.error();
    auto fn = reinterpret_cast<int32_t (*)(const char*, char*, uint32_t)>(*sym);
    char reply[128];
    ASSERT_EQ(fn(json.c_str(), reply, sizeof reply), 0) << reply;
  }

  TempDir blocks, frames, exe, cache;
  std::string written;  // "" or what failed
  std::unique_ptr<dorix::camera::Loader> loader;
};

TEST(CoordinatorCamera, ConnectsAndReconnectsAfterAnUnplug) {
  SimCamera sim;
  ASSERT_EQ(sim.written, "");
  Coordinator::Options o;
  o.library = sim.library();
  o.executableDir = sim.exe.path();
  auto c = NewCoordinator(std::move(o));
  FilterConfig filters = DefaultFilterConfig();
  filters.time_enabled = false;
  c->SetFilters(filters);

  ASSERT_FALSE(c->Connect()) << ::testing::PrintToString(c->GetLogs());
  Status st = c->GetStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ErrorCode, "");
  const auto logs = c->GetLogs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs.back().substr(11), "Sensor connected successfully");

  // Unplugged and disconnected, then plugged in again: the connection comes back.
  sim.control(R"({"op": "unplug"})");
  c->Disconnect();
  st = c->GetStatus();
  EXPECT_FALSE(st.Connected);
  EXPECT_FALSE(st.Calibrated);
  sim.control(R"({"op": "replug"})");
  ASSERT_FALSE(c->Connect()) << ::testing::PrintToString(c->GetLogs());
  st = c->GetStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ErrorCode, "");
  c->Shutdown();
  EXPECT_FALSE(c->IsConnected());
}

}  // namespace
}  // namespace zenu::dimension
