// Speed of one box measurement: a 300 x 200 x 150 box at yaw 17° on a table
// 1 m away, 640 x 480 with 2 mm of depth noise. Run pinned to one core
// (taskset -c 0) for the one-core figure.
#include <benchmark/benchmark.h>

#include "agent/dimension/calibration.h"
#include "agent/dimension/measure.h"
#include "testing/scene/scene.h"

namespace {

using namespace zenu::dimension;
namespace scene = zenu::testing;

struct Setup {
  scene::Frame frame;
  CalibrationResult cal;
  Setup() {
    scene::Scene s;
    s.tableDistance = 1000;
    s.artefacts.noiseSigma = 2;
    cal = calibrateCloud(scene::SceneRenderer(s).Render(0).cloud, 640, 480, nullptr, ROI{});
    s.boxes.push_back(scene::Box{.length = 300, .width = 200, .height = 150, .yawDeg = 17});
    frame = scene::SceneRenderer(s).Render(1);
  }
};

void BM_MeasureCloudIR(benchmark::State& state) {
  static const Setup setup;
  for (auto _ : state) {
    MeasurementResult r = measureCloudIR(setup.frame.cloud, setup.frame.infrared, setup.frame.width,
                                         setup.frame.height, &setup.cal, nullptr);
    benchmark::DoNotOptimize(r);
    if (r.Status != "ok") state.SkipWithError(r.Message.c_str());
  }
}
BENCHMARK(BM_MeasureCloudIR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
