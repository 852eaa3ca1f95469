// Speed of the Coordinator's status read while a calibration with 20,000
// table points is held: it copies a pointer, never the points.
// Run pinned to one core (taskset -c 0) for the one-core figure.
#include <benchmark/benchmark.h>

#include <memory>

#include "agent/dimension/coordinator.h"

namespace {

using namespace zenu::dimension;

// A camera library that finds no camera: the status read never asks it.
class NoCamera : public CameraLibrary {
 public:
  zenu::Result<int> Version() override { return zenu::Fail(zenu::Error::New("not loaded")); }
  zenu::Result<std::unique_ptr<CameraSession>> Open(int, const std::filesystem::path&) override {
    return zenu::Fail(zenu::Error::New("not loaded"));
  }
};

void BM_GetStatusCalibrated(benchmark::State& state) {
  Coordinator::Options o;
  o.library = std::make_shared<NoCamera>();
  auto c = NewCoordinator(std::move(o));
  CalibrationResult cal;
  cal.Status = "ok";
  cal.Message = "Calibrated";
  cal.TableDistanceMM = 1000;
  cal.PlaneC = -1;
  cal.PlaneD = 1000;
  cal.Points.resize(calib::kMaxPoints, Point3{1, 2, 1000});
  if (c->SetCalibration(cal)) state.SkipWithError("calibration not held");
  for (auto _ : state) {
    Status s = c->GetStatus();
    benchmark::DoNotOptimize(s);
  }
  c->Shutdown();
}
BENCHMARK(BM_GetStatusCalibrated);

}  // namespace
