// Speed of the live frames: the binary frame of a 640 x 480 result with its
// infrared plane, a LiveFrame built when the binary is cached, and the
// camera fit of a 640 x 480 cloud. Run pinned to one core (taskset -c 0).
#include <benchmark/benchmark.h>

#include <memory>

#include "agent/dimension/camera_model.h"
#include "agent/dimension/coordinator.h"
#include "testing/scene/scene.h"

namespace zenu::dimension {

// Reaches the Coordinator's live state as the live loop leaves it.
struct CoordinatorPeer {
  static void show(Coordinator& c, LivePtr lr, std::shared_ptr<const std::vector<uint8_t>> bin) {
    std::lock_guard lk(c.mu_);
    c.followers_.binSeq = lr->seq;
    c.followers_.bin = std::move(bin);
    c.live_.latest = std::move(lr);
  }
  static LiveFrame frame(Coordinator& c) { return c.liveFrame(); }
};

namespace {

// A camera library that finds no camera: the frames never ask it.
class NoCamera : public CameraLibrary {
 public:
  Result<int> Version() override { return Fail(zenu::Error::New("not loaded")); }
  Result<std::unique_ptr<CameraSession>> Open(int, const std::filesystem::path&) override {
    return Fail(zenu::Error::New("not loaded"));
  }
};

// A measured box on a calibrated table, with its cloud and infrared image.
struct Measured {
  CalibrationResult cal;
  MeasurementResult res;
};

const Measured& measured() {
  static const Measured m = [] {
    testing::Scene s;
    s.artefacts.noiseSigma = 1;
    testing::Scene table = s;
    s.boxes.push_back(testing::Box{.length = 300, .width = 200, .height = 150, .yawDeg = 20});
    const LogFunc quiet = [](const std::string&) {};
    const testing::Frame empty = testing::SceneRenderer(table).Render(0);
    Measured out;
    out.cal = calibrateCloud(empty.cloud, empty.width, empty.height, quiet, ROI{});
    const testing::Frame f = testing::SceneRenderer(s).Render(1);
    out.res = measureCloudIR(f.cloud, f.infrared, f.width, f.height, &out.cal, quiet);
    out.res.Cloud = f.cloud;
    out.res.CloudWidth = f.width;
    out.res.CloudHeight = f.height;
    std::vector<uint8_t> ir(f.infrared.size());
    for (size_t i = 0; i < ir.size(); ++i) ir[i] = static_cast<uint8_t>(f.infrared[i] / 8);
    out.res.IRImage = std::move(ir);
    return out;
  }();
  return m;
}

void BM_LiveImage640WithIR(benchmark::State& state) {
  const MeasurementResult& r = measured().res;
  for (auto _ : state) {
    auto img = liveImage(7, r);
    benchmark::DoNotOptimize(img.data());
  }
  state.counters["bytes"] = double(liveImage(7, r).size());
}
BENCHMARK(BM_LiveImage640WithIR)->Unit(benchmark::kMillisecond);

void BM_LiveFrameFromCachedBinary(benchmark::State& state) {
  Coordinator::Options o;
  o.library = std::make_shared<NoCamera>();
  auto c = NewCoordinator(std::move(o));
  if (c->SetCalibration(measured().cal)) state.SkipWithError("calibration not held");
  auto lr = std::make_shared<liveResult>();
  lr->seq = 7;
  lr->res = std::make_shared<const MeasurementResult>(measured().res);
  lr->cal = std::make_shared<const CalibrationResult>(measured().cal);
  fillLiveExtras(*lr);
  auto bin = std::make_shared<const std::vector<uint8_t>>(liveImage(7, *lr->res));
  CoordinatorPeer::show(*c, lr, bin);
  for (auto _ : state) {
    LiveFrame f = CoordinatorPeer::frame(*c);
    if (f.Binary != bin) state.SkipWithError("binary not reused");
    benchmark::DoNotOptimize(f);
  }
  c->Shutdown();
}
BENCHMARK(BM_LiveFrameFromCachedBinary)->Unit(benchmark::kMicrosecond);

void BM_FitPinhole640(benchmark::State& state) {
  const MeasurementResult& r = measured().res;
  for (auto _ : state) {
    auto cam = fitPinhole(r.Cloud.span(), r.CloudWidth, r.CloudHeight);
    benchmark::DoNotOptimize(cam);
  }
}
BENCHMARK(BM_FitPinhole640)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zenu::dimension
