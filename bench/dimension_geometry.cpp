// Speed of the dimension geometry: the random plane search of a table
// calibration (1000 iterations over a 640 x 480 cloud) and pixel labelling.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "agent/dimension/geometry.h"
#include "agent/dimension/random.h"

namespace {

using zenu::dimension::Point3;

double uniform(zenu::dimension::SplitMix64& g) {
  return static_cast<double>(g.Next() >> 11) * 0x1.0p-53;
}

// An empty tilted table at about 1 m filling a 640 x 480 view, with noise and
// 10 % clutter (floor, wall) in front of or behind it.
const std::vector<Point3>& tableCloud() {
  static const std::vector<Point3> pts = [] {
    zenu::dimension::SplitMix64 g(42);
    const double f = 320 / std::tan(29 * M_PI / 180);
    std::vector<Point3> out;
    out.reserve(640 * 480);
    for (int r = 0; r < 480; ++r) {
      for (int c = 0; c < 640; ++c) {
        const double rx = (c - 319.5) / f, ry = (r - 239.5) / f;
        double z = 1000 / (1 - 0.08 * rx + 0.05 * ry);
        const double u = uniform(g);
        if (u < 0.1) z *= 0.6 + 0.8 * uniform(g);
        z += 3 * (uniform(g) + uniform(g) + uniform(g) - 1.5);
        out.push_back({rx * z, ry * z, z});
      }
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
BENCHMARK(BM_LabelComponents)->Arg(0)->Arg(2)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
