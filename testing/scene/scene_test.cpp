/*
 * Checks the renderer against geometry worked by hand. It covers the modes' field of view, a box
 * seen straight down, a tilted table with a turned box and a cylinder, frames repeating by number,
 * and each artefact. Most checks compare rendered depths, or heights above TablePlane, with the
 * sizes placed in the scene.
 */
#include "testing/scene/scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace zenu::testing {
namespace {

// The cloud point of pixel i as a Point3.
Point3 at(const Frame& f, size_t i) { return {f.cloud[i].X, f.cloud[i].Y, f.cloud[i].Z}; }

struct Extent {
  // Starts inverted, so an empty mask leaves each minimum above its maximum and count 0.
  int minC = 1 << 30, maxC = -1, minR = 1 << 30, maxR = -1;
  size_t count = 0;
};
Extent extentOf(const std::vector<uint8_t>& mask, int w) {
  Extent e;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    const int c = static_cast<int>(i % w), r = static_cast<int>(i / w);
    e.minC = std::min(e.minC, c), e.maxC = std::max(e.maxC, c);
    e.minR = std::min(e.minR, r), e.maxR = std::max(e.maxR, r);
    ++e.count;
  }
  return e;
}

TEST(Camera, ModesHaveA58DegreeView) {
  const Camera c640 = Camera::Mode(640), c320 = Camera::Mode(320);
  EXPECT_EQ(c640.height, 480);
  EXPECT_EQ(c320.height, 240);
  // At the picture's edge, 320 pixels from the centre, the ray's angle is atan(320 / fx); twice
  // that is the horizontal view.
  EXPECT_NEAR(2 * std::atan(320 / c640.fx) * 180 / std::numbers::pi, 58, 1e-9);
  EXPECT_NEAR(c320.fx * 2, c640.fx, 1e-9);
}

// A 200 x 150 x 100 box in the middle of an untilted table at 1 m, seen
// straight down: only its top is visible, 900 mm away.
TEST(SceneRenderer, BoxStraightDownHasItsFootprintAndHeight) {
  for (int mode : {640, 320}) {
    Scene s;
    s.camera = Camera::Mode(mode);
    s.boxes.push_back({.length = 200, .width = 150, .height = 100});
    const SceneRenderer r(s);
    const Frame f = r.Render(0);
    const std::vector<uint8_t> mask = r.ObjectMask(0);
    const Camera& cam = s.camera;
    const Extent e = extentOf(mask, cam.width);

    // The top's corners project to the footprint's corners.
    const auto [c0, r0] = cam.Project(r.TablePoint(-100, -75, 100));
    const auto [c1, r1] = cam.Project(r.TablePoint(100, 75, 100));
    EXPECT_NEAR(e.minC, c0, 1) << mode;
    EXPECT_NEAR(e.maxC, c1, 1) << mode;
    EXPECT_NEAR(e.minR, r0, 1) << mode;
    EXPECT_NEAR(e.maxR, r1, 1) << mode;
    // Half the top in pixels at 900 mm: for 640 wide, 100 × 577.3 / 900 ≈ 64 columns and 75 ×
    // 577.3 / 900 ≈ 48 rows.
    const double halfCols = 100 * cam.fx / 900, halfRows = 75 * cam.fy / 900;
    EXPECT_NEAR(c1 - c0, 2 * halfCols, 1e-9);
    // Allows 3 % for pixels cut along the footprint's edge.
    EXPECT_NEAR(static_cast<double>(e.count), 4 * halfCols * halfRows, 0.03 * 4 * halfCols * halfRows);

    const dimension::Plane table = r.TablePlane();
    EXPECT_NEAR(table.Distance({0, 0, 1000}), 0, 1e-9);
    for (size_t i = 0; i < mask.size(); ++i) {
      // Without artefacts, and with a table that fills the view, every pixel has depth.
      ASSERT_NE(f.depth[i], 0) << i;
      const double hgt = table.Distance(at(f, i));
      if (mask[i]) {
        ASSERT_EQ(f.depth[i], 900) << i;
        ASSERT_NEAR(hgt, 100, 1e-3) << i;
      } else {
        ASSERT_EQ(f.depth[i], 1000) << i;
        ASSERT_NEAR(hgt, 0, 1e-3) << i;
      }
      ASSERT_GT(f.infrared[i], 0);
      ASSERT_LE(f.infrared[i], 2046);
    }
  }
}

TEST(SceneRenderer, TiltedTableTurnedBoxAndCylinder) {
  Scene s;
  s.tiltXDeg = 12;
  s.tiltYDeg = -5;
  s.tableDistance = 1100;
  s.boxes.push_back({.length = 300, .width = 120, .height = 80, .a = -120, .b = 40, .yawDeg = 30});
  s.cylinder = Cylinder{.radius = 40, .height = 150, .a = 180, .b = -60};
  const SceneRenderer r(s);
  const Frame f = r.Render(0);
  const dimension::Plane table = r.TablePlane();
  // Turning the normal by 12° and −5° leaves it at acos(cos 12° · cos 5°) ≈ 13° from the optical
  // axis.
  EXPECT_NEAR(table.TiltAngleDeg(), std::acos(std::cos(12 * std::numbers::pi / 180) * std::cos(5 * std::numbers::pi / 180)) * 180 / std::numbers::pi, 1e-9);

  const auto boxMask = r.ObjectMask(0), cylMask = r.ObjectMask(1);
  double topHeights = 0, maxBox = 0, maxCyl = 0;
  size_t tops = 0;
  for (size_t i = 0; i < f.depth.size(); ++i) {
    const double hgt = table.Distance(at(f, i));
    if (boxMask[i]) maxBox = std::max(maxBox, hgt);
    if (cylMask[i]) maxCyl = std::max(maxCyl, hgt);
    if (!boxMask[i] && !cylMask[i]) {
      ASSERT_NEAR(hgt, 0, 1.0) << i;  // depth is whole mm
    }
    // Heights above 70 select the top rather than the sides, which span 0 to 80.
    if (boxMask[i] && hgt > 70) topHeights += hgt, ++tops;
  }
  EXPECT_NEAR(maxBox, 80, 1.0);
  EXPECT_NEAR(maxCyl, 150, 1.0);
  EXPECT_NEAR(topHeights / static_cast<double>(tops), 80, 0.2);
  // The top's area in mm², from the pixel footprint at its depth, is 300 x 120.
  const Point3 centre = r.TablePoint(-120, 40, 80);
  // At the top's depth z, one pixel covers (z / fx) × (z / fy) mm².
  const double pxArea = (centre.z / s.camera.fx) * (centre.z / s.camera.fy);
  EXPECT_NEAR(static_cast<double>(tops) * pxArea, 300 * 120, 0.12 * 300 * 120);
}

TEST(SceneRenderer, FramesRepeatByNumberAndDifferWithNoise) {
  Scene s;
  s.boxes.push_back({});
  s.artefacts.noiseSigma = 2;
  SceneRenderer r(s);
  const Frame a = r.Next(), b = r.Next();
  EXPECT_NE(a.depth, b.depth);
  // Render(0) and Render(1) reproduce what Next returned first and second.
  EXPECT_EQ(r.Render(0).depth, a.depth);
  EXPECT_EQ(r.Render(1).infrared, b.infrared);
  s.boxes.clear();
  // The renderer holds its own copy of the scene, so clearing s affects only this new flat
  // renderer.
  const Frame flat = SceneRenderer(s).Render(3);
  double m = 0, v = 0;
  for (uint16_t d : flat.depth) m += d;
  m /= static_cast<double>(flat.depth.size());
  for (uint16_t d : flat.depth) v += (d - m) * (d - m);
  EXPECT_NEAR(m, 1000, 0.05);
  // Rounding to whole mm adds a variance of 1/12, so σ ≈ √(4 + 0.083) ≈ 2.02.
  EXPECT_NEAR(std::sqrt(v / static_cast<double>(flat.depth.size())), 2, 0.1);  // σ with rounding
}

TEST(SceneRenderer, Artefacts) {
  Scene s;
  s.boxes.push_back({.length = 240, .width = 180, .height = 150, .glossyRim = 10});
  s.tableLength = 900;
  s.tableWidth = 600;
  s.floorDrop = 700;
  // mixedShare 1 mixes every pixel at a depth step; the 4-pixel border is checked separately
  // below.
  s.artefacts = {.holeShare = 0.1, .mixedShare = 1, .invalidBorder = 4};
  const SceneRenderer r(s);
  const Frame f = r.Render(0);
  const int w = f.width, h = f.height;
  const auto mask = r.ObjectMask(0);

  size_t holes = 0, topDepth = 0, topDark = 0, mixed = 0, floor = 0, dazzled = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const uint16_t d = f.depth[i];
      if (y < 4 || x < 4 || y >= h - 4 || x >= w - 4) {
        ASSERT_EQ(d, 0) << "border " << x << "," << y;
        continue;
      }
      if (d == 0) ++holes;
      // The top lies at 1000 − 150 = 850 mm.
      if (d > 850 && d < 1000 && !mask[i]) ++mixed;  // between the top (850) and the table
      // The floor lies at 1000 + 700 = 1700 mm, visible past the 900 x 600 table.
      if (d > 1600) ++floor;
      if (mask[i]) (d == 0 ? topDark : topDepth) += 1;
      EXPECT_EQ(f.cloud[i].Z, d);
      if (mask[i] && f.infrared[i] == 2046) {  // the glossy top dazzles and gives no depth
        EXPECT_EQ(d, 0);
        ++dazzled;
      }
    }
  }
  // A glossy top: depth only on its 10 mm rim (about a fifth of a 240 x 180 top).
  EXPECT_GT(topDark, 2 * topDepth);
  EXPECT_GT(dazzled, 2 * topDepth);
  EXPECT_GT(topDepth, 0u);
  EXPECT_GT(mixed, 100u);
  EXPECT_GT(floor, 10000u);  // beyond the table's edge, 700 mm further down
  // Holes: a tenth of the pixels plus the glossy top.
  const double share = static_cast<double>(holes - topDark) / ((w - 8.0) * (h - 8.0));
  EXPECT_NEAR(share, 0.1, 0.01);
}

}  // namespace
}  // namespace zenu::testing
