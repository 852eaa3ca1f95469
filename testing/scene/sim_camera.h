// The simulated camera of the library the program carries, written out and
// loaded afresh, with known unit 0's calibration blocks: for tests that run
// the dimension side end to end on the real clock.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/dimension/sensor_camera.h"
#include "dorix/camera/camera.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"
#include "testing/tempdir.h"

namespace zenu::testing {

// Raw frames of a bare table at 800 mm for known unit 0 at 640 x 480: two
// cycles with the table a millimetre nearer or farther, so that consecutive
// depth images differ as a real camera's noisy ones do (replayed frames are
// streamed as recorded, without the simulator's own noise). "" or what failed.
inline std::string writeTableFrames(const std::filesystem::path& dir) {
  namespace cam = zenu::testing::camera;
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

// Streams the recorded table above or, with `scene` set (the scenario's scene
// object, e.g. {"table_mm": 800}), the camera's own scene.
struct SimCamera {
  explicit SimCamera(const std::string& scene = "") {
    namespace cam = zenu::testing::camera;
    written = scene.empty() ? writeTableFrames(frames.path()) : "";
    const std::string stream = scene.empty() ? fmt::format(R"("replay_folder": "{}")", frames.path().string())
                                             : fmt::format(R"("scene": {})", scene);
    for (int w : {320, 640}) {
      const auto p = blocks.path() / fmt::format("block_{}.bin", w);
      const auto b = cam::BuildEEPROMBlock(cam::KnownUnitPayload(0, w));
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    const auto scenario = blocks.path() / "scenario.json";
    std::ofstream(scenario) << fmt::format(
        R"({{"devices": [{{"calibration_files": {{"320": "{}", "640": "{}"}}, {}}}]}})",
        (blocks.path() / "block_320.bin").string(), (blocks.path() / "block_640.bin").string(), stream);
    ::setenv("DORIX_SIM_SCENARIO", scenario.c_str(), 1);
    loader = std::make_unique<dorix::camera::Loader>(
        dorix::camera::SystemDynLib(), [d = exe.path()]() -> Result<std::filesystem::path> { return d; },
        [d = cache.path()] { return dorix::camera::extractEmbedded(dorix::camera::embeddedLibrary(), d); });
  }
  ~SimCamera() { ::unsetenv("DORIX_SIM_SCENARIO"); }

  std::shared_ptr<dimension::CameraLibrary> library() {
    return dimension::LiveCamera({.Loader = loader.get(), .ExecutableDir = exe.path(), .CacheDir = cache.path()});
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

}  // namespace zenu::testing
