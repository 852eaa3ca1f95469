// Speed of the dimension geometry: the random plane search of a table
// calibration (1000 iterations over a 640 x 480 cloud) and pixel labelling.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "agent/dimension/geometry.h"
#include "agent/dimension/random.h"
#include "testing/scene/scene.h"

namespace {

using zenu::dimension::Point3;

double uniform(zenu::dimension::SplitMix64& g) {
  return static_cast<double>(g.Next() >> 11) * 0x1.0p-53;
}

// A calibration picture: an empty tilted table at about 1 m, seen by the
// 640 x 480 camera with noise, holes and the floor beyond the table's edges.
const std::vector<Point3>& tableCloud() {
  static const std::vector<Point3> pts = [] {
    zenu::testing::Scene s;
    s.tiltXDeg = 6;
    s.tiltYDeg = -3;
    s.tableLength = 1000;
    s.tableWidth = 700;
    s.floorDrop = 750;
    s.artefacts = {.noiseSigma = 2, .holeShare = 0.03, .mixedShare = 0.5};
    const zenu::testing::Frame f = zenu::testing::SceneRenderer(s).Render(0);
    std::vector<Point3> out;
    for (const auto& p : f.cloud) {
      if (p.Z > 0) out.push_back({p.X, p.Y, p.Z});
    }
    return out;
  }();
  return pts;
}

void BM_RansacPlane(benchmark::State& state) {
  const auto& pts = tableCloud();
  const int workers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto r = zenu::dimension::RansacPlaneWith(pts, 1000, 10, workers);
    benchmark::DoNotOptimize(r);
  }
  state.counters["points"] = static_cast<double>(pts.size());
}
BENCHMARK(BM_RansacPlane)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain search: every iteration counts every point.
void BM_RansacPlanePlainLoop(benchmark::State& state) {
  const auto& pts = tableCloud();
  for (auto _ : state) {
    zenu::dimension::SplitMix64 rng(1);
    size_t best = 0;
    zenu::dimension::Plane bestPlane;
    for (int it = 0; it < 1000; ++it) {
      const size_t i = rng.Below(pts.size()), j = rng.Below(pts.size()), k = rng.Below(pts.size());
      if (i == j || i == k || j == k) continue;
      auto pl = zenu::dimension::planeThrough(pts[i], pts[j], pts[k]);
      if (!pl) continue;
      size_t n = 0;
      for (const Point3& p : pts) n += std::fabs(pl->Distance(p)) < 10;
      if (n > best) best = n, bestPlane = *pl;
    }
    benchmark::DoNotOptimize(bestPlane);
  }
}
BENCHMARK(BM_RansacPlanePlainLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 640 x 480 mask: the table's outline with a few boxes and speckle.
void BM_LabelComponents(benchmark::State& state) {
  const int w = 640, h = 480;
  std::vector<uint8_t> mask(w * h);
  zenu::dimension::SplitMix64 g(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool box = (x > 100 && x < 300 && y > 80 && y < 260) || (x > 380 && x < 560 && y > 200 && y < 420);
      mask[y * w + x] = box || uniform(g) < (state.range(0) / 100.0);
    }
  }
  for (auto _ : state) {
    auto c = zenu::dimension::labelComponents(mask, w, h);
    benchmark::DoNotOptimize(c);
  }
}
// The mask of what stands above a table with three boxes, from a noisy picture.
void BM_LabelComponentsScene(benchmark::State& state) {
  zenu::testing::Scene s;
  s.boxes = {{.length = 300, .width = 200, .height = 150, .a = -150, .b = -60, .yawDeg = 15},
             {.length = 120, .width = 120, .height = 60, .a = 200, .b = 120},
             {.length = 400, .width = 80, .height = 40, .a = 50, .b = 250, .yawDeg = -5}};
  s.artefacts = {.noiseSigma = 3, .holeShare = 0.02, .mixedShare = 0.5};
  const zenu::testing::SceneRenderer r(s);
  const zenu::testing::Frame f = r.Render(0);
  const auto table = r.TablePlane();
  std::vector<uint8_t> mask(f.cloud.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    const auto& p = f.cloud[i];
    mask[i] = p.Z > 0 && table.Distance({p.X, p.Y, p.Z}) > 8;
  }
  for (auto _ : state) {
    auto c = zenu::dimension::labelComponents(mask, f.width, f.height);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LabelComponentsScene)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LabelComponents)->Arg(0)->Arg(2)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
