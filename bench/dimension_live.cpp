// Speed of the live loop's work: averaging five 640 x 480 frames, and one
// whole live measurement (average, point cloud, box measurement, live result)
// of a 300 x 200 x 150 box at yaw 17° on a table 1 m away with 2 mm of depth
// noise. Run pinned to one core (taskset -c 0) for the one-core figures.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include "agent/dimension/coordinator.h"
#include "agent/dimension/live.h"
#include "testing/scene/fake_frames.h"
#include "testing/scene/scene.h"

namespace zenu::dimension {

// Reaches the Coordinator's live measurement.
struct CoordinatorPeer {
  static void measureLive(Coordinator& c, const std::deque<stampedFrame>& ring, frameSource& src) {
    c.measureLive(ring, src);
  }
  static LivePtr latest(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.latest;
  }
};

}  // namespace zenu::dimension

namespace {

using namespace zenu::dimension;
namespace scene = zenu::testing;

// A camera library that finds no camera: the live measurement never asks it.
class NoCamera : public CameraLibrary {
 public:
  zenu::Result<int> Version() override { return zenu::Fail(zenu::Error::New("not loaded")); }
  zenu::Result<std::unique_ptr<CameraSession>> Open(int, const std::filesystem::path&) override {
    return zenu::Fail(zenu::Error::New("not loaded"));
  }
};

scene::Scene table() {
  scene::Scene s;
  s.tableDistance = 1000;
  s.artefacts.noiseSigma = 2;
  return s;
}

scene::Scene box() {
  scene::Scene s = table();
  s.boxes.push_back(scene::Box{.length = 300, .width = 200, .height = 150, .yawDeg = 17});
  return s;
}

// Five fresh frames of the box, as the live loop's ring holds them.
std::deque<stampedFrame> ring(scene::FakeFrames& src) {
  std::deque<stampedFrame> r;
  for (int k = 0; k < 5; ++k) {
    auto f = src.CaptureFresh();
    if (f) r.push_back(stampedFrame{.frame = std::move(*f), .at = zenu::SysTime{} + std::chrono::milliseconds(200 * k)});
  }
  return r;
}

void BM_AverageFrames(benchmark::State& state) {
  scene::FakeFrames src(box(), 5);
  const auto frames = ring(src);
  for (auto _ : state) {
    CapturedFrame avg = averageFrames(frames);
    benchmark::DoNotOptimize(avg);
  }
}
BENCHMARK(BM_AverageFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasureLive(benchmark::State& state) {
  scene::FakeFrames src(box(), 5);
  const auto frames = ring(src);
  Coordinator::Options o;
  o.library = std::make_shared<NoCamera>();
  auto c = NewCoordinator(std::move(o));
  const scene::Frame t = scene::SceneRenderer(table()).Render(0);
  if (c->SetCalibration(calibrateCloud(t.cloud, t.width, t.height, nullptr, ROI{}))) {
    state.SkipWithError("calibration not held");
  }
  for (auto _ : state) {
    CoordinatorPeer::measureLive(*c, frames, src);
    LivePtr l = CoordinatorPeer::latest(*c);
    if (!l || l->res->Status != "ok") {
      state.SkipWithError("no box measured");
      break;
    }
  }
  c->Shutdown();
}
BENCHMARK(BM_MeasureLive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
