// The camera's hot path: one cycle to a depth image (one, two and eight
// workers; the best row kernel of this processor and the portable one),
// the filter step with every filter on, the point cloud and the infrared image,
// in both depth modes where it matters. Allocations per image are counted to
// show the steady state allocates nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/alloc_count.h"
#include "dorix/pipeline.h"
#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"

namespace {

namespace cam = zenu::testing::camera;

// A table with a box and a far wall, through the inverse depth model of a
// realistic unit at 40 °C.
struct Setup {
  int w, h;
  dorix::Calibration calib;
  dorix::Cycle cycle;
  std::unique_ptr<dorix::Pipeline> p;

  explicit Setup(int width) : w(width), h(width * 3 / 4), calib(cam::KnownUnitCalibration(0, width)) {
    std::vector<float> scene(std::size_t(w) * std::size_t(h));
    const float s = 640.0f / float(w);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        float z = 1400 + 1.6f * s * float(y - h / 2) + 0.3f * s * float(x - w / 2);
        if (y < h / 6) z = 600 + 4400 * float(x) / float(w);
        if (x > w / 3 && x < 2 * w / 3 && y > h / 3 && y < 2 * h / 3) z = 1080;
        scene[std::size_t(y) * std::size_t(w) + std::size_t(x)] = z;
      }
    }
    const cam::SceneTaps taps = cam::TapsForScene(calib, w, h, 40, scene);
    std::array<dorix::Frame, 4> f;
    for (int k = 0; k < 4; k++) {
      std::vector<std::uint16_t> samples = cam::SamplesFromTaps(w, h, cam::Kind(k), taps.Func());
      cam::Metadata m = cam::MetadataFor(cam::Kind(k), k);
      m.TempHigh = taps.TempHigh;
      m.TempLow = taps.TempLow;
      cam::WriteMetadata(samples, 2 * w, m);
      f[std::size_t(k)] = dorix::Frame{2 * w, 2 * h, std::move(samples), {}};
    }
    cycle = dorix::Cycle::Of(std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]));
    p = std::move(*dorix::NewPipeline(calib, w, h));
  }
  std::size_t pixels() const { return std::size_t(w) * std::size_t(h); }
};

void reportAllocs(benchmark::State& state, long before) {
  state.counters["allocs_per_op"] =
      benchmark::Counter(double(gAllocs.load() - before) / double(std::max<std::int64_t>(state.iterations(), 1)));
}

// range(0): mode width; range(1): workers; range(2): the row kernel, 0 the
// best one here, 1 the portable one, 2 the SSE4.2 one.
void BM_Depth(benchmark::State& state) {
  Setup s(int(state.range(0)));
  s.p->Workers = int(state.range(1));
  if (state.range(2) == 1) s.p->Kernel = dorix::RowKernel::Portable;
  if (state.range(2) == 2) s.p->Kernel = dorix::RowKernel::SSE42;
  if (!dorix::RowKernelAvailable(s.p->Kernel)) state.SkipWithError("row kernel not available here");
  constexpr const char* kNames[] = {"portable", "sse4.2", "avx2"};
  state.SetLabel(kNames[int(s.p->Kernel)]);
  s.p->Filters.AmplitudeThreshold = dorix::SDKFilters(s.w).AmplitudeThreshold;
  std::vector<std::uint16_t> out(s.pixels());
  if (!s.p->Depth(s.cycle, out)) state.SkipWithError("depth failed");  // warm: threads started
  const long before = gAllocs.load();
  for (auto _ : state) {
    auto t = s.p->Depth(s.cycle, out);
    benchmark::DoNotOptimize(t);
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_Depth)
    ->ArgsProduct({{640}, {1, 2, 8}, {0, 1, 2}})
    ->Args({320, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every filter on (median, edge, speckle, time over 5 frames, undistortion)
// on a 640 depth image; the image is restored before each run, untimed.
void BM_Filters640(benchmark::State& state) {
  Setup s(640);
  s.p->Workers = 1;
  std::vector<std::uint16_t> depth(s.pixels()), img(s.pixels());
  if (!s.p->Depth(s.cycle, depth)) state.SkipWithError("depth failed");
  dorix::FilterConfig f = dorix::SDKFilters(640);
  f.MedianSize = int(state.range(0));
  f.Time = true;
  f.TimeFrames = 5;
  f.Undistort = true;
  s.p->Filters = f;
  for (int i = 0; i < f.TimeFrames; i++) {  // warm: the scratch set, a full time history
    img = depth;
    s.p->applyFilters(img);
  }
  long allocs = 0;  // counted around the step only: pausing the timer allocates
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(depth.begin(), depth.end(), img.begin());
    state.ResumeTiming();
    const long before = gAllocs.load();
    s.p->applyFilters(img);
    allocs += gAllocs.load() - before;
    benchmark::DoNotOptimize(img.data());
  }
  state.counters["allocs_per_op"] = benchmark::Counter(double(allocs) / double(std::max<std::int64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_Filters640)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_PointCloud640(benchmark::State& state) {
  Setup s(640);
  s.p->Workers = 1;
  std::vector<std::uint16_t> depth(s.pixels());
  if (!s.p->Depth(s.cycle, depth)) state.SkipWithError("depth failed");
  std::vector<dorix::DXPointCloudData> cloud(s.pixels());
  const long before = gAllocs.load();
  for (auto _ : state) {
    auto r = s.p->PointCloud(depth, cloud, true);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(cloud.data());
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_PointCloud640)->Unit(benchmark::kMillisecond);

void BM_IRImage640(benchmark::State& state) {
  Setup s(640);
  std::vector<std::uint16_t> ir(s.pixels());
  for (auto _ : state) {
    auto r = dorix::IRImage(s.cycle, ir);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(ir.data());
  }
}
BENCHMARK(BM_IRImage640)->Unit(benchmark::kMillisecond);

void BM_NewPipeline640(benchmark::State& state) {
  const dorix::Calibration c = cam::KnownUnitCalibration(0, 640);
  for (auto _ : state) {
    auto p = dorix::NewPipeline(c, 640, 480);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_NewPipeline640)->Unit(benchmark::kMillisecond);

}  // namespace
