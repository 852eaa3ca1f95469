// Speed of the table calibration, the levelling aid and the edge refinement
// on rendered 640 x 480 pictures. Run pinned to one core (taskset -c 0) for
// the one-core figures.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "agent/dimension/calibration.h"
#include "agent/dimension/edges.h"
#include "testing/scene/scene.h"

namespace {

using namespace zenu::dimension;
namespace scene = zenu::testing;

// An empty table at 1200 mm filling the view, with 2 mm of depth noise.
const scene::Frame& emptyTable() {
  // Rendered once, on the first call, and shared by both calibration benchmarks, so the render
  // cost stays out of the timing.
  static const scene::Frame f = [] {
    scene::Scene s;
    s.tableDistance = 1200;
    s.tiltXDeg = 4;
    s.artefacts.noiseSigma = 2;
    return scene::SceneRenderer(s).Render(0);
  }();
  return f;
}

void BM_CalibrateCloud(benchmark::State& state) {
  const scene::Frame& f = emptyTable();
  for (auto _ : state) {
    // Each iteration reruns the whole calibration on the same unchanging frame.
    CalibrationResult r = calibrateCloud(f.cloud, f.width, f.height, nullptr, ROI{});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CalibrateCloud)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LevelFromCloud(benchmark::State& state) {
  const scene::Frame& f = emptyTable();
  for (auto _ : state) {
    auto lv = LevelFromCloud(f.cloud, f.width, f.height, ROI{});
    benchmark::DoNotOptimize(lv);
  }
}
BENCHMARK(BM_LevelFromCloud)->Unit(benchmark::kMillisecond)->UseRealTime();

// The working data of a box measurement: a 300 x 200 x 150 box at yaw 17° on
// a table 1 m away.
struct BoxWork {
  int w = 0, h = 0;
  std::vector<Point3> points;
  // Holds each pixel's distance from the rendered table plane, and stays 0 where the point is
  // invalid.
  std::vector<double> heights;
  std::vector<uint8_t> valid, objects;
  // Holds the indices of pixels whose height lies within 15 of topMM, the box's top face.
  std::vector<int> top;
  Point3 normal;
  double topMM = 150;

  // Renders a single-box scene and takes the heights from the renderer's own table plane, so no
  // calibration step is involved.
  BoxWork() {
    scene::Scene s;
    s.boxes.push_back({.length = 300, .width = 200, .height = 150, .yawDeg = 17});
    const scene::SceneRenderer r(s);
    const scene::Frame f = r.Render(0);
    const Plane table = r.TablePlane();
    normal = {table.A, table.B, table.C};
    w = f.width, h = f.height;
    const size_t n = f.cloud.size();
    points.assign(n, {});
    heights.assign(n, 0);
    valid.assign(n, 0);
    objects.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const auto& p = f.cloud[i];
      if (!pointValid(p.X, p.Y, p.Z)) continue;
      points[i] = {p.X, p.Y, p.Z};
      heights[i] = table.Distance(points[i]);
      valid[i] = 1;
      // Pixels more than 25 above the table count as objects.
      objects[i] = heights[i] > 25;
      if (std::fabs(heights[i] - topMM) < 15) top.push_back(static_cast<int>(i));
    }
  }
};

void BM_GroundAndEdges(benchmark::State& state) {
  // Static, so the scene is built only once per benchmark function. BM_GroundOnly builds its own
  // separate copy.
  static const BoxWork wk;
  // Uses the same band as top and answers false for pixels outside the picture.
  const OnTopTest onTop = [](int c, int r) {
    if (c < 0 || r < 0 || c >= wk.w || r >= wk.h) return false;
    const size_t i = static_cast<size_t>(r) * wk.w + c;
    return wk.valid[i] != 0 && std::fabs(wk.heights[i] - wk.topMM) < 15;
  };
  for (auto _ : state) {
    const Ground g = localGround(wk.heights, wk.valid, wk.objects, wk.top, wk.w, wk.h, PixelRect{0, 0, wk.w, wk.h});
    // The edge step measures the box's height above the local ground just found, topMM -
    // g.heightMM.
    const edgeFit fit = edgeMeasure(depthEdges(wk.heights, wk.valid, wk.w, wk.h, wk.topMM, g.heightMM), wk.w, wk.h,
                                    wk.points, wk.top, wk.topMM - g.heightMM, onTop, wk.normal);
    // A failed fit reports its Reason as the benchmark's error.
    if (!fit.OK) state.SkipWithError(fit.Reason.c_str());
    benchmark::DoNotOptimize(fit);
  }
  // Reports how many top pixels the edge fit had to work with.
  state.counters["top_px"] = static_cast<double>(wk.top.size());
}
BENCHMARK(BM_GroundAndEdges)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GroundOnly(benchmark::State& state) {
  static const BoxWork wk;
  for (auto _ : state) {
    // Times localGround alone, so its share of BM_GroundAndEdges can be read off.
    const Ground g = localGround(wk.heights, wk.valid, wk.objects, wk.top, wk.w, wk.h, PixelRect{0, 0, wk.w, wk.h});
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_GroundOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
