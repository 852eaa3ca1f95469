// The live session's run over an unpaced replay of the 640 mode: per
// delivered frame four decodes, assembly, depth and the infrared image; one
// and eight workers, filters off and the default filters. Allocations per
// delivered frame are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/alloc_count.h"
#include "dorix/live/session.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"
#include "testing/camera/replay_folder.h"
#include "testing/tempdir.h"

namespace {

namespace cam = zenu::testing::camera;

// A clock a second ahead at every look: every replay deadline has passed.
class RushingClock : public zenu::Clock {
 public:
  // Each look advances by one second from 1,000,001 s; the counter is atomic and mutable so a
  // const Now can advance it from any thread.
  zenu::SysTime Now() const override { return zenu::SysTime(std::chrono::seconds(++ticks_)); }
  // The run must never wait on a timer, so any request for one aborts the benchmark.
  std::unique_ptr<zenu::Timer> AfterFunc(zenu::Duration, std::function<void()>) override { std::abort(); }

 private:
  mutable std::atomic<long> ticks_{1'000'000};
};

struct Folder {
  Folder() {
    const int w = 640, h = 480;
    // An 800 mm background with a 650 mm square over the middle third.
    std::vector<float> depth(std::size_t(w * h), 800);
    for (int y = h / 3; y < 2 * h / 3; y++) {
      for (int x = w / 3; x < 2 * w / 3; x++) depth[std::size_t(y * w + x)] = 650;
    }
    const auto taps = cam::TapsForScene(cam::KnownUnitCalibration(0, w), w, h, 30, depth);
    cam::RawStream stream({.Width = w, .Height = h, .Taps = taps.Func(), .TempHigh = taps.TempHigh,
                           .TempLow = taps.TempLow});
    // Twelve replay frames are written; a non-empty return aborts.
    if (!cam::WriteReplayFolder(dir.path(), stream, 12, cam::BuildEEPROMBlock(cam::KnownUnitPayload(0, w))).empty())
      std::abort();
  }
  zenu::testing::TempDir dir;
};

Folder& folder() {
  // Written once and shared by both benchmarks and every worker count.
  static Folder f;
  return f;
}

void run(benchmark::State& state, bool filters) {
  RushingClock clock;
  auto s = dorix::live::Open(640, filters, false, "", "", folder().dir.path(), {.Clock = &clock});
  if (!s) std::abort();
  (*s)->Pipeline().Workers = int(state.range(0));
  constexpr int kFrames = 24;
  long allocs = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = zenu::WithCancel(zenu::Context::Background());
    long at2 = 0;
    zenu::Error err = (*s)->Run(ctx, [&](const dorix::live::Frame& f) {
      // Allocations are counted from frame 2 on, leaving out the run's start, and divided below by
      // 24 - 2 = 22.
      if (f.Index == 2) at2 = gAllocs.load();
      if (f.Index == kFrames) {
        allocs = gAllocs.load() - at2;
        // Cancelling ends Run; a returned error aborts.
        cancel();
      }
    });
    if (err) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  // A rate of frames per thousand, inverted, gives ms per frame: 240 frames in 1.2 s is 0.24 / 1.2
  // = 0.2, inverted 5 ms.
  state.counters["ms_per_frame"] = benchmark::Counter(double(state.iterations() * kFrames) / 1000,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Holds only the last iteration's count.
  state.counters["allocs_per_frame"] = double(allocs) / (kFrames - 2);
}

void BM_ReplayFiltersOff(benchmark::State& state) { run(state, false); }
void BM_ReplaySDKFilters(benchmark::State& state) { run(state, true); }

// The argument is the pipeline's worker count.
BENCHMARK(BM_ReplayFiltersOff)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplaySDKFilters)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
