#include "agent/dimension/edges.h"

#include <cmath>
#include <algorithm>
#include <numbers>

#include <gtest/gtest.h>

#include "agent/dimension/calibration.h"
#include "testing/scene/scene.h"

namespace zenu::dimension {
namespace {

using testing::Scene;
using testing::SceneRenderer;

// The per-pixel working data of a box measurement, made from a rendered frame
// and the renderer's own table plane and object footprint.
struct Work {
  int w = 0, h = 0;
  Plane table;
  std::vector<Point3> points;
  std::vector<double> heights;
  std::vector<uint8_t> valid, objects;
  std::vector<int> top;  // pixels of the box whose height is within 15 mm of its top
  double topMM = 0;

  Work(const SceneRenderer& r, const testing::Frame& f, size_t box) : w(f.width), h(f.height), table(r.TablePlane()) {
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
      objects[i] = heights[i] > 25;
    }
    topMM = r.scene().boxes.size() > box ? r.scene().boxes[box].height : r.scene().cylinder->height;
    const std::vector<uint8_t> mask = r.ObjectMask(box);
    for (size_t i = 0; i < n; ++i) {
      if (mask[i] && valid[i] && std::fabs(heights[i] - topMM) < 15) top.push_back(static_cast<int>(i));
    }
  }

  Point3 normal() const { return {table.A, table.B, table.C}; }
  OnTopTest onTop() const {
    return [this](int c, int r) {
      if (c < 0 || r < 0 || c >= w || r >= h) return false;
      const size_t i = static_cast<size_t>(r) * w + c;
      return valid[i] != 0 && std::fabs(heights[i] - topMM) < 15;
    };
  }
  Ground ground() const {
    return localGround(heights, valid, objects, top, w, h, PixelRect{0, 0, w, h});
  }
  edgeFit measure() const {
    const Ground g = ground();
    return edgeMeasure(depthEdges(heights, valid, w, h, topMM, g.heightMM), w, h, points, top, topMM - g.heightMM,
                       onTop(), normal());
  }
};

Scene tableAt(double distance, int mode = 640) {
  Scene s;
  s.camera = testing::Camera::Mode(mode);
  s.tableDistance = distance;
  return s;
}

TEST(EdgeMeasure, SizesRenderedBoxes) {
  struct Case {
    const char* name;
    testing::Box box;
    double tiltX;
    double tolerance;  // mm
  } cases[] = {
      {"yaw 17°", {.length = 300, .width = 200, .height = 150, .yawDeg = 17}, 0, 1},
      {"yaw 45°", {.length = 300, .width = 200, .height = 150, .yawDeg = 45}, 0, 1},
      {"yaw -70°, lower", {.length = 260, .width = 140, .height = 60, .yawDeg = -70}, 0, 1},
      // The end face nearer the axis is in view, about 2 px wide.
      {"off-centre, yaw 17°", {.length = 300, .width = 200, .height = 150, .a = 163, .b = 50, .yawDeg = 17}, 0, 1},
      {"tilted table, yaw 17°", {.length = 300, .width = 200, .height = 150, .yawDeg = 17}, 6, 1},
      // Edges along the pixel grid carry no sub-pixel information: one pixel
      // pitch at the top (1.56 mm at 900 mm).
      {"yaw 0", {.length = 300, .width = 200, .height = 100}, 0, 1.56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = tableAt(1000);
    s.tiltXDeg = c.tiltX;
    s.boxes.push_back(c.box);
    const SceneRenderer r(s);
    const Work wk(r, r.Render(0), 0);
    const edgeFit fit = wk.measure();
    ASSERT_TRUE(fit.OK) << fit.Reason;
    EXPECT_TRUE(fit.Reason.empty());
    EXPECT_NEAR(fit.W, c.box.width, c.tolerance);
    EXPECT_NEAR(fit.L, c.box.length, c.tolerance);
    // Sides 1 and 3 are opposite, so are 2 and 4.
    EXPECT_NEAR(fit.Sides[0], fit.Sides[2], c.tolerance);
    EXPECT_NEAR(fit.Sides[1], fit.Sides[3], c.tolerance);
    EXPECT_NEAR(fit.Sides[0] + fit.Sides[1], c.box.width + c.box.length, 2 * c.tolerance);
    EXPECT_GT(fit.Samples, 100);
  }
}

// Where a side face is in view the step is taken near the rim, 15 % of the
// height below the top: the edge lands 0.15 of the face's width outside the
// rim. Halfway down it would land half the face's width out.
TEST(EdgeMeasure, WideSideFacesInView) {
  Scene s = tableAt(1000);
  s.boxes.push_back({.length = 300, .width = 200, .height = 150, .a = 260, .b = 170, .yawDeg = 17});
  const SceneRenderer r(s);
  const Work wk(r, r.Render(0), 0);
  const edgeFit fit = wk.measure();
  ASSERT_TRUE(fit.OK) << fit.Reason;
  // The end face nearer the axis is 15 px wide; 0.15 × 15 px × 1.47 mm/px.
  EXPECT_NEAR(fit.L - 300, 0.15 * 15 * 1.47, 0.6);
  // The axis passes between the long faces: neither is in view.
  EXPECT_NEAR(fit.W, 200, 1);
}

// An off-centre box shows the side faces that look towards the optical axis.
TEST(EdgeMeasure, FaceWidthOfAnOffCentreBox) {
  Scene s = tableAt(1000);
  s.boxes.push_back({.length = 300, .width = 200, .height = 150, .a = 260, .b = 0});
  const SceneRenderer r(s);
  const Work wk(r, r.Render(0), 0);
  const auto top = FitPlaneLSQ(wk.points, wk.top);
  ASSERT_TRUE(top.has_value());
  const auto& cam = s.camera;
  // The face at a = 110 looks towards the axis and is seen; the one at a = 410
  // is hidden under the top (a negative width).
  struct Case {
    double a, nx;
    bool seen;
  } cases[] = {{110, -1, true}, {410, 1, false}};
  for (const auto& c : cases) {
    const auto [u0, v0] = cam.Project(r.TablePoint(c.a, 0, 150));
    const auto [u1, v1] = cam.Project(r.TablePoint(c.a, 0, 0));
    const double f = faceWidth(wk.points, wk.w, wk.h, *top, 150, wk.normal(), {u0, v0}, {c.nx, 0});
    EXPECT_NEAR(f, (u1 - u0) * c.nx, 0.05) << c.a;
    EXPECT_EQ(f > 1.5, c.seen) << c.a;
  }
  // No ray far outside the picture.
  EXPECT_EQ(faceWidth(wk.points, wk.w, wk.h, *top, 150, wk.normal(), {-100, 240}, {1, 0}), 0);
}

TEST(EdgeMeasure, Reasons) {
  struct Case {
    const char* name;
    int mode;
    testing::Box box;
    bool cylinder = false;
    bool hideRightEdge = false;
    std::string reason;
  } cases[] = {
      // 16 mm across at 880 mm: 10.5 px at 640, 5.2 px at 320.
      {"narrow top at 640", 640, {.length = 200, .width = 16, .height = 120}, false, false, "too few pixels across"},
      {"narrow top at 320", 320, {.length = 200, .width = 16, .height = 120}, false, false, "too few pixels across"},
      {"side hidden by invalid pixels", 640, {.length = 300, .width = 200, .height = 150, .yawDeg = 90}, false, true,
       "edge 1: 0 of 0 samples on a line"},
      {"cylinder", 640, {}, true, false, "corner angle 84°"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = tableAt(1000, c.mode);
    if (c.cylinder) {
      s.cylinder = testing::Cylinder{.radius = 120, .height = 150};
    } else {
      s.boxes.push_back(c.box);
    }
    const SceneRenderer r(s);
    Work wk(r, r.Render(0), 0);
    if (c.hideRightEdge) {
      // No depth from a band over the box's right edge: the step is not seen there.
      int right = 0;
      for (int p : wk.top) right = std::max(right, p % wk.w);
      for (int row = 0; row < wk.h; ++row) {
        for (int col = right - 3; col < right + 12; ++col) {
          const size_t i = static_cast<size_t>(row) * wk.w + col;
          wk.valid[i] = 0, wk.heights[i] = 0, wk.points[i] = {};
        }
      }
      std::erase_if(wk.top, [&](int p) { return wk.valid[p] == 0; });
    }
    const edgeFit fit = wk.measure();
    EXPECT_FALSE(fit.OK);
    EXPECT_EQ(fit.Reason, c.reason);
    EXPECT_EQ(fit.W, 0);
  }
  // No top plane from fewer than three pixels.
  Scene s = tableAt(1000);
  s.boxes.push_back({});
  const SceneRenderer r(s);
  Work wk(r, r.Render(0), 0);
  wk.top.resize(2);
  EXPECT_EQ(wk.measure().Reason, "top plane");
}

// Whether mask has a set pixel in the (2d+1)² square around (c, r).
bool near(const std::vector<uint8_t>& mask, int w, int h, int c, int r, int d) {
  for (int y = std::max(0, r - d); y <= std::min(h - 1, r + d); ++y) {
    for (int x = std::max(0, c - d); x <= std::min(w - 1, c + d); ++x) {
      if (mask[static_cast<size_t>(y) * w + x]) return true;
    }
  }
  return false;
}

TEST(LocalGround, RingAroundTheBoxOnly) {
  // At 320 px the margins are 3 and 18 px. A second, lower box stands 10 px
  // from the first, inside its ring.
  Scene s = tableAt(1000, 320);
  s.tiltXDeg = 4;
  s.boxes.push_back({.length = 200, .width = 150, .height = 100});
  s.boxes.push_back({.length = 80, .width = 80, .height = 60, .a = 0, .b = 146});
  const SceneRenderer r(s);
  Work wk(r, r.Render(0), 0);
  const int w = wk.w, h = wk.h;
  // The table next to the second box reads 10 mm high, still a table height:
  // none of it may count.
  const std::vector<uint8_t> other = r.ObjectMask(1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!other[i] && wk.valid[i] && near(other, w, h, x, y, 3)) wk.heights[i] = 10;
    }
  }
  const std::vector<uint8_t> boxMask = r.ObjectMask(0);
  std::vector<int> boxPx;
  for (size_t i = 0; i < boxMask.size(); ++i) {
    if (boxMask[i]) boxPx.push_back(static_cast<int>(i));
  }

  // The plain search over the pixels near the box.
  auto reference = [&](const PixelRect& rect) {
    std::vector<double> hs;
    for (int y = std::max(0, rect.y0); y < std::min(h, rect.y1); ++y) {
      for (int x = std::max(0, rect.x0); x < std::min(w, rect.x1); ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        if (!wk.valid[i] || !(std::fabs(wk.heights[i]) < 15)) continue;
        if (!near(boxMask, w, h, x, y, 18) || near(boxMask, w, h, x, y, 3) || near(wk.objects, w, h, x, y, 3)) continue;
        hs.push_back(wk.heights[i]);
      }
    }
    std::sort(hs.begin(), hs.end());
    return hs;
  };
  const PixelRect whole{0, 0, w, h};
  const std::vector<double> ring = reference(whole);
  const Ground g = localGround(wk.heights, wk.valid, wk.objects, boxPx, w, h, whole);
  EXPECT_EQ(g.samples, static_cast<int>(ring.size()));
  ASSERT_GT(g.samples, 150);
  EXPECT_EQ(g.heightMM, ring[ring.size() / 2]);
  EXPECT_EQ(std::count(ring.begin(), ring.end(), 10.0), 0);

  // A measuring rectangle that leaves fewer than 150 ring pixels: ground 0,
  // the samples still counted.
  int minC = w, minR = h;
  for (int p : boxPx) minC = std::min(minC, p % w), minR = std::min(minR, p / w);
  const PixelRect corner{minC - 12, minR - 12, minC, minR};
  const Ground few = localGround(wk.heights, wk.valid, wk.objects, boxPx, w, h, corner);
  EXPECT_EQ(few.samples, static_cast<int>(reference(corner).size()));
  EXPECT_GT(few.samples, 0);
  EXPECT_LT(few.samples, 150);
  EXPECT_EQ(few.heightMM, 0);
  EXPECT_EQ(localGround(wk.heights, wk.valid, wk.objects, {}, w, h, whole).samples, 0);
}

TEST(EdgeTools, BilinearAndDilate) {
  // 4 x 3 values v = 10·column + row.
  std::vector<double> v(12);
  for (int i = 0; i < 12; ++i) v[i] = 10 * (i % 4) + i / 4;
  std::vector<uint8_t> valid(12, 1);
  struct Case {
    double x, y;
    std::optional<double> want;
  } cases[] = {
      {0, 0, 0},          {1.5, 0.5, 15.5},  {2.999, 1.999, 29.99 + 1.999}, {3, 1, std::nullopt},
      {1, 2, std::nullopt}, {-0.01, 1, std::nullopt}, {std::nan(""), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = bilinear(v, {}, 4, 3, c.x, c.y);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x << "," << c.y;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.x << "," << c.y;
    }
  }
  // Invalid neighbours are left out while the rest weigh at least a half.
  valid[1 + 4] = 0;  // (1, 1)
  EXPECT_NEAR(*bilinear(v, valid, 4, 3, 0.5, 0.5), (0 + 10 + 1) / 3.0, 1e-9);
  EXPECT_FALSE(bilinear(v, valid, 4, 3, 0.9, 0.9).has_value());

  const std::vector<uint8_t> dot{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 5 x 4, (2, 1)
  const std::vector<uint8_t> grown = dilateMask(dot, 5, 4, 1);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) EXPECT_EQ(grown[r * 5 + c], std::abs(c - 2) <= 1 && std::abs(r - 1) <= 1) << c << "," << r;
  }
  EXPECT_EQ(dilateMask(dot, 5, 4, 0), dot);
  const std::vector<Point2> ends = rowEnds(std::vector<int>{7, 13, 11, 14}, 5);
  const double want[4][2] = {{2, 1}, {2, 1}, {1, 2}, {4, 2}};
  ASSERT_EQ(ends.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(ends[k].x == want[k][0] && ends[k].y == want[k][1]) << k;
  EXPECT_TRUE(rowEnds({}, 5).empty());
}

TEST(EdgeTools, FinderWalksToTheStep) {
  // Heights 150 up to column 10, 0 from column 11; a row of 30 columns.
  const int w = 30, h = 5;
  std::vector<double> hs(w * h);
  for (int i = 0; i < w * h; ++i) hs[i] = i % w <= 10 ? 150 : 0;
  std::vector<uint8_t> valid(w * h, 1);
  // At 30 px wide s is 3/64: the walk runs from -0.23 to +0.38 px.
  struct Case {
    const char* name;
    double x, face;
    std::optional<double> want;
  } cases[] = {
      {"mid threshold", 10.3, 0, 0.2},            // crosses 75 at 10.5
      {"rim threshold", 10.1, 2 * 3.0 / 64, 0.05},  // crosses 127.5 at 10.15
      {"never crosses", 5, 0, std::nullopt},
  };
  const EdgeFinder find = depthEdges(hs, valid, w, h, 150, 0);
  for (const auto& c : cases) {
    const auto got = find(c.x, 2, 1, 0, c.face);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.name;
    }
  }
  // A gap of invalid pixels at the step breaks the pairing.
  for (int r = 0; r < h; ++r) valid[r * w + 10] = valid[r * w + 11] = 0;
  EXPECT_FALSE(find(10.3, 2, 1, 0, 0).has_value());
}

TEST(EdgeTools, RaysAndLines) {
  Scene s = tableAt(1000);
  s.tiltXDeg = 10;
  const SceneRenderer r(s);
  const testing::Frame f = r.Render(0);
  std::vector<Point3> pts(f.cloud.size());
  for (size_t i = 0; i < pts.size(); ++i) pts[i] = {f.cloud[i].X, f.cloud[i].Y, f.cloud[i].Z};
  const auto& cam = s.camera;
  for (auto [x, y] : {std::pair{320.3, 240.7}, {0.0, 0.0}, {639.0, 100.25}}) {
    const auto ray = localRayJ(pts, f.width, f.height, x, y);
    ASSERT_TRUE(ray.has_value());
    EXPECT_NEAR(ray->rx, (x - cam.cx) / cam.fx, 1e-5);
    EXPECT_NEAR(ray->ry, (y - cam.cy) / cam.fy, 1e-5);
    EXPECT_NEAR(ray->drxdx, 1 / cam.fx, 1e-6);
    EXPECT_NEAR(ray->drydy, 1 / cam.fy, 1e-6);
    EXPECT_NEAR(ray->drxdy, 0, 1e-6);
    EXPECT_NEAR(ray->drydx, 0, 1e-6);
  }
  EXPECT_FALSE(localRayJ(pts, f.width, f.height, -6, 100).has_value());  // no pixel in the window
  EXPECT_FALSE(localRayJ(pts, f.width, f.height, std::nan(""), 100).has_value());
  EXPECT_FALSE(solve3({{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}}, {1, 2, 3}).has_value());
  const auto x = solve3({{{2, 0, 0}, {0, 4, 1}, {0, 1, 2}}}, {2, 9, 5});
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)[0], 1, 1e-12);
  EXPECT_NEAR((*x)[1], 13.0 / 7, 1e-12);
  EXPECT_NEAR((*x)[2], 11.0 / 7, 1e-12);

  // Points on y = 0.5 x + 2 with two outliers: the line and its inliers.
  std::vector<Point2> line;
  for (int i = 0; i < 40; ++i) line.push_back({double(i), 0.5 * i + 2 + (i % 2 ? 0.1 : -0.1)});
  line.push_back({10, 30});
  line.push_back({20, -5});
  const LineFit fit = ransacLine2D(line, 3, 0.75);
  ASSERT_TRUE(fit.ok);
  EXPECT_EQ(fit.inliers, 40);
  EXPECT_NEAR(std::fabs(fit.a * 0.5 + fit.b * -1) / std::hypot(0.5, 1), 1, 1e-6);  // normal along (0.5, -1)
  EXPECT_NEAR(fit.a * 10 + fit.b * 7, fit.c, 0.01);
  const LineFit again = ransacLine2D(line, 3, 0.75);
  EXPECT_EQ(again.c, fit.c);
  EXPECT_FALSE(ransacLine2D(std::vector<Point2>{{1, 1}}, 1, 0.75).ok);
  EXPECT_FALSE(ransacLine2D(std::vector<Point2>{{1, 1}, {1, 2}, {2, 1}}, 1, 0.75).ok);  // all closer than 3 px
}

}  // namespace
}  // namespace zenu::dimension
