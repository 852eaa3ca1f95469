#include "dorix/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "dorix/pipeline.h"
#include "testing/camera/calib_builder.h"
#include "testing/camera/known_units.h"

namespace dorix {
namespace {

namespace cam = zenu::testing::camera;
using Image = std::vector<std::uint16_t>;

Image filled(int w, int h, std::uint16_t v) { return Image(std::size_t(w) * std::size_t(h), v); }

std::unique_ptr<Pipeline> pipeline320(const Calibration& c = cam::NeutralCalibration(320, 240)) {
  auto p = NewPipeline(c, 320, 240);
  if (!p) throw std::runtime_error(std::string(p.error().Message()));
  return std::move(*p);
}

TEST(MedianFilter, WorkedExamples) {
  struct {
    const char* name;
    Image in;
    int size;
    Image want;
  } cases[] = {
      {"1000 among zeros", {0, 0, 0, 0, 1000, 0, 0, 0, 0}, 3, filled(3, 3, 0)},
      {"0 among 1000s", {1000, 1000, 1000, 1000, 0, 1000, 1000, 1000, 1000}, 3, filled(3, 3, 1000)},
      // A corner pixel sees itself four times: 2 × 4 + 1... of nine.
      {"corner counts four times", {500, 0, 0, 0, 0, 0, 0, 0, 0}, 3, filled(3, 3, 0)},
  };
  for (const auto& c : cases) {
    Image out(c.in.size(), 7);
    MedianFilter(out, c.in, 3, 3, c.size);
    EXPECT_EQ(out, c.want) << c.name;
  }
  // 5×5: the 13th smallest of the window decides.
  for (int n : {12, 13}) {
    Image in = filled(5, 5, 0), out(25);
    for (int k = 0; k < n; k++) in[std::size_t(k)] = 900;
    MedianFilter(out, in, 5, 5, 5);
    EXPECT_EQ(out[12], n == 13 ? 900 : 0) << n;
  }
  // The corner pixel of a 2×2 image of {10, 20, 30, 40}: window
  // 10,10,20 / 10,10,20 / 30,30,40 → median 20.
  Image small = {10, 20, 30, 40}, out(4);
  MedianFilter(out, small, 2, 2, 3);
  EXPECT_EQ(out[0], 20);
}

// The sliding 3×3 median agrees with sorting each clamped window.
TEST(MedianFilter, AgreesWithSorting) {
  const int w = 37, h = 23;
  std::mt19937 rng(5);
  Image in(std::size_t(w * h));
  for (auto& v : in) v = std::uint16_t(rng() % 4 == 0 ? 0 : rng() % 3000);
  Image got(in.size()), five(in.size());
  MedianFilter(got, in, w, h, 3);
  MedianFilter(five, in, w, h, 7);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      for (int r : {1, 2}) {
        std::vector<std::uint16_t> win;
        for (int dy = -r; dy <= r; dy++) {
          for (int dx = -r; dx <= r; dx++)
            win.push_back(in[std::size_t(std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1))]);
        }
        std::sort(win.begin(), win.end());
        const Image& img = r == 1 ? got : five;
        ASSERT_EQ(img[std::size_t(y * w + x)], win[win.size() / 2]) << x << ", " << y << " size " << 2 * r + 1;
      }
    }
  }
}

TEST(EdgeFilter, WorkedExamples) {
  struct {
    std::uint16_t d;  // bottom-right value of a block of 1000s
    bool removed;
  } cases[] = {{1200, true}, {1080, false}, {1400, true}, {1000, false}};
  for (const auto& c : cases) {
    const int w = 6, h = 8;
    Image img = filled(w, h, 1000);
    img[std::size_t(4 * w + 3)] = c.d;  // block at (2, 3)
    Image before = img;
    EdgeFilter(img, w, h, 80);
    EXPECT_EQ(img[std::size_t(3 * w + 2)], c.removed ? 0 : 1000) << c.d;
    // Only the block's top-left pixel can change: the outlier's other blocks
    // have it at their top-right, bottom-left or own corner.
    int changed = 0;
    for (std::size_t i = 0; i < img.size(); i++) changed += img[i] != before[i];
    if (c.removed) {
      // Blocks (3,3), (2,4) and (3,4) contain it too.
      EXPECT_EQ(img[std::size_t(3 * w + 3)], 0) << c.d;
      EXPECT_EQ(img[std::size_t(4 * w + 2)], 0) << c.d;
      EXPECT_EQ(img[std::size_t(4 * w + 3)], 0) << c.d;
      EXPECT_EQ(changed, 4) << c.d;
    } else {
      EXPECT_EQ(changed, 0) << c.d;
    }
  }
  // Rows 0 and 1, the last row and the last column stay as they are; a block
  // reads the values before any earlier block changed them.
  const int w = 5, h = 6;
  Image img(std::size_t(w * h));
  for (std::size_t i = 0; i < img.size(); i++) img[i] = std::uint16_t(i % 2 == 0 ? 1000 : 3000);
  EdgeFilter(img, w, h, 80);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const bool kept = y < 2 || y == h - 1 || x == w - 1;
      EXPECT_EQ(img[std::size_t(y * w + x)] == 0, !kept) << x << ", " << y;
    }
  }
}

TEST(Speckle, RegionsBySize) {
  const int w = 40, h = 30;
  struct {
    const char* name;
    int islandPixels;  // filled row by row from (5, 5), 20 per row
    int step;          // rise per pixel along a row
    bool kept;
  } cases[] = {
      {"100 pixels", 100, 0, false},
      {"101 pixels", 101, 0, true},
      {"slope of 30 per pixel", 200, 30, true},   // one region of 200
      {"steps of 41 per pixel", 200, 41, false},  // columns of 10 pixels each
  };
  filterScratch s;
  s.sized(std::size_t(w * h));
  for (const auto& c : cases) {
    Image img = filled(w, h, 0);
    for (int k = 0; k < c.islandPixels; k++) {
      const int x = 5 + k % 20, y = 5 + k / 20;
      img[std::size_t(y * w + x)] = std::uint16_t(1500 + c.step * (k % 20));
    }
    Image before = img;
    speckle(img, w, h, 100, 40, s);
    EXPECT_EQ(img == before, c.kept) << c.name;
    if (!c.kept) {
      EXPECT_EQ(img, filled(w, h, 0)) << c.name;
    }
  }
  // A small region next to a large one, closer than the step to only one of
  // its pixels' neighbours: the step counts from the pixel being expanded.
  Image img = filled(w, h, 2000);
  img[0] = 2030;                                                      // joins through its neighbour
  for (int x = 10; x < 13; x++) img[std::size_t(10 * w + x)] = 5000;  // 3 pixels far from their neighbours
  speckle(img, w, h, 100, 40, s);
  EXPECT_EQ(img[0], 2030);
  EXPECT_EQ(img[std::size_t(10 * w + 11)], 0);
  EXPECT_EQ(img[std::size_t(10 * w + 9)], 2000);
}

TEST(Filters, AllOffLeavesImage) {
  auto p = pipeline320();
  p->Filters = FilterConfig{};
  p->Filters.AmplitudeThreshold = 6;
  Image img(320 * 240);
  for (std::size_t i = 0; i < img.size(); i++) img[i] = std::uint16_t((i * 7919) % 4000);
  Image before = img;
  p->applyFilters(img);
  EXPECT_EQ(img, before);
}

// Everything on with its defaults leaves two plateaus 20 mm apart as they
// are, and clears an isolated spike.
TEST(Filters, DefaultSet) {
  auto p = pipeline320();
  p->Filters = SDKFilters(320);
  EXPECT_EQ(p->Filters.AmplitudeThreshold, 3);
  EXPECT_EQ(SDKFilters(640).AmplitudeThreshold, 6);
  Image img(320 * 240);
  for (int y = 0; y < 240; y++) {
    for (int x = 0; x < 320; x++) img[std::size_t(y * 320 + x)] = x < 160 ? 1500 : 1520;
  }
  Image smooth = img;
  img[100 * 320 + 100] = 3000;
  p->applyFilters(img);
  EXPECT_EQ(img, smooth);
}

TEST(TimeFilter, Averages) {
  struct {
    const char* name;
    std::vector<std::uint16_t> values;
    std::uint16_t want;
  } cases[] = {
      {"close values averaged", {1000, 1000, 1030}, 1010},
      {"a jump keeps its value", {1000, 1000, 1200}, 1200},
      {"first frame alone", {1234}, 1234},
      {"half to even", {1000, 1001}, 1000},
      {"older frames drop out", {4000, 1000, 1000, 1030}, 1010},
  };
  for (const auto& c : cases) {
    auto p = pipeline320();
    Image img;
    for (std::uint16_t v : c.values) {
      img = filled(320, 240, v);
      p->timeFilter(img, 3);
    }
    EXPECT_EQ(img[500], c.want) << c.name;
  }
}

TEST(TimeFilter, FewerFramesTakesEffectAtOnce) {
  auto p = pipeline320();
  Image img;
  for (int i = 0; i < 10; i++) {
    img = filled(320, 240, 1000);
    p->timeFilter(img, 10);
  }
  // Three frames of 1030 and 1060: over the last three the mean is 1040
  // (1000 would still be in a ten-frame mean).
  for (std::uint16_t v : {1030, 1060}) {
    img = filled(320, 240, v);
    p->timeFilter(img, 3);
  }
  EXPECT_EQ(img[0], 1030);  // (1000 + 1030 + 1060) / 3
  img = filled(320, 240, 1060);
  p->timeFilter(img, 3);
  EXPECT_EQ(img[0], 1050);  // (1030 + 1060 + 1060) / 3
  p->ResetTime();
  img = filled(320, 240, 1300);
  p->timeFilter(img, 3);
  EXPECT_EQ(img[0], 1300);
  // An image of another size starts a new history.
  Image other(100, 2000);
  p->timeFilter(other, 3);
  EXPECT_EQ(other[99], 2000);
  // Frame counts outside 1..10 are clamped.
  for (int frames : {0, -4}) {
    img = filled(320, 240, 1010);
    p->timeFilter(img, frames);
    EXPECT_EQ(img[0], 1010);
  }
}

TEST(Undistort, NeutralIsIdentity) {
  const Calibration c = cam::NeutralCalibration(320, 240);
  const std::vector<std::int32_t> m = undistortMap(c, 320, 240);
  for (std::size_t i = 0; i < m.size(); i++) ASSERT_EQ(m[i], std::int32_t(i));
  auto p = pipeline320(c);
  p->Filters.Undistort = true;
  Image img(320 * 240);
  for (std::size_t i = 0; i < img.size(); i++) img[i] = std::uint16_t(i % 5000);
  Image before = img;
  p->applyFilters(img);
  EXPECT_EQ(img, before);
}

// The map of a real lens against the projection worked out in long double, and
// each source pixel's undistorted ray lands back on its output pixel.
TEST(Undistort, RealLensAgainstReference) {
  struct Lens {
    int w;
    bool pincushion;
  };
  for (const Lens lens : {Lens{320, false}, Lens{640, false}, Lens{320, true}}) {
    const int w = lens.w, h = w * 3 / 4;
    Calibration c = cam::KnownUnitCalibration(0, w);
    if (lens.pincushion) c.K1 = 0.12f;
    const std::vector<std::int32_t> m = undistortMap(c, w, h);
    auto pipe = NewPipeline(c, w, h);
    ASSERT_TRUE(pipe);
    const auto [rx, ry] = (*pipe)->Rays();
    int outside = 0, ties = 0;
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        using LD = long double;
        const LD u = (x - LD(c.Cx)) / LD(c.Fx), v = (y - LD(c.Cy)) / LD(c.Fy), r2 = u * u + v * v;
        const LD k = 1 + r2 * (LD(c.K1) + r2 * (LD(c.K2) + r2 * LD(c.K3)));
        const LD sx = (u * k + 2 * LD(c.P1) * u * v + LD(c.P2) * (r2 + 2 * u * u)) * LD(c.Fx) + LD(c.Cx);
        const LD sy = (v * k + LD(c.P1) * (r2 + 2 * v * v) + 2 * LD(c.P2) * u * v) * LD(c.Fy) + LD(c.Cy);
        const std::int32_t got = m[std::size_t(y * w + x)];
        // Sources within a hair of a half pixel may round either way.
        if (std::fabs(std::fabs(sx - std::floor(sx)) - 0.5L) < 1e-4L ||
            std::fabs(std::fabs(sy - std::floor(sy)) - 0.5L) < 1e-4L) {
          ties++;
          continue;
        }
        const long long cx = std::llround(sx), cy = std::llround(sy);
        const bool inside = cx >= 0 && cx < w && cy >= 0 && cy < h;
        ASSERT_EQ(got, inside ? std::int32_t(cy * w + cx) : -1) << x << ", " << y;
        if (!inside) {
          outside++;
          continue;
        }
        // The source pixel's ray, projected without distortion, is within a
        // pixel of the output pixel.
        const float px = rx[std::size_t(got)] * c.Fx + c.Cx, py = ry[std::size_t(got)] * c.Fy + c.Cy;
        ASSERT_NEAR(px, x, 1.0f) << x << ", " << y;
        ASSERT_NEAR(py, y, 1.0f) << x << ", " << y;
      }
    }
    EXPECT_EQ(outside > 0, lens.pincushion) << w;  // a pincushion lens's corners come from outside the frame
    EXPECT_LT(ties, w * h / 100) << w;
  }
}

TEST(PointCloud, CropAndCornerTriangles) {
  struct {
    int w, h;
    int row, col;
    bool cut;
  } corners[] = {
      {320, 240, 29, 0, true},    {320, 240, 30, 0, false},    {320, 240, 0, 29, true},     {320, 240, 0, 30, false},
      {320, 240, 239, 319, true}, {320, 240, 209, 319, false}, {320, 240, 210, 319, true},  {320, 240, 14, 305, true},
      {640, 480, 59, 0, true},    {640, 480, 60, 0, false},    {640, 480, 419, 639, false}, {640, 480, 420, 639, true},
      {640, 480, 30, 610, true},  {640, 480, 30, 609, false},
  };
  for (int w : {320, 640}) {
    const int h = w * 3 / 4;
    auto p = NewPipeline(cam::NeutralCalibration(w, h), w, h);
    ASSERT_TRUE(p);
    Image depth = filled(w, h, 1000);
    std::vector<DXPointCloudData> cloud(depth.size());
    ASSERT_TRUE((*p)->PointCloud(depth, cloud, false));
    int cut = 0;
    for (const auto& q : cloud) cut += q.Z == 0;
    const int side = w == 640 ? 60 : 30;
    EXPECT_EQ(cut, 4 * side * (side + 1) / 2) << w;  // four triangles
    for (const auto& c : corners) {
      if (c.w != w) continue;
      const DXPointCloudData& q = cloud[std::size_t(c.row * c.w + c.col)];
      EXPECT_EQ(q.Z == 0, c.cut) << c.w << ": " << c.row << ", " << c.col;
      if (!c.cut) {
        const float fx = 0.8f * float(c.w);
        EXPECT_NEAR(q.X, (float(c.col) - float(c.w) / 2) / fx * 1000, 1e-2) << c.row << ", " << c.col;
        EXPECT_NEAR(q.Y, (float(c.row) - float(c.h) / 2) / fx * 1000, 1e-2) << c.row << ", " << c.col;
      }
    }
  }

  // A barrel lens: the undistorted ray of column 0 lies left of the image's
  // first column.
  const Calibration lens = cam::KnownUnitCalibration(0, 320);
  auto p = pipeline320(lens);
  const auto [rx, ry] = p->Rays();
  const std::size_t i = 120 * 320;  // row 120, column 0
  ASSERT_LT(rx[i], -lens.Cx / lens.Fx);
  Image depth = filled(320, 240, 1500);
  depth[i + 5] = 0;
  std::vector<DXPointCloudData> cropped(depth.size()), whole(depth.size());
  ASSERT_TRUE(p->PointCloud(depth, cropped, true));
  ASSERT_TRUE(p->PointCloud(depth, whole, false));
  EXPECT_EQ(cropped[i].Z, 0);
  EXPECT_EQ(whole[i].Z, 1500);
  EXPECT_FLOAT_EQ(whole[i].X, rx[i] * 1500);
  EXPECT_FLOAT_EQ(whole[i].Y, ry[i] * 1500);
  EXPECT_EQ(whole[i + 5].Z, 0);
  EXPECT_EQ(whole[i + 5].X, 0);
  EXPECT_EQ(cropped[120 * 320 + 160].Z, 1500);  // the centre stays

  std::vector<DXPointCloudData> small(10);
  auto r = p->PointCloud(depth, small, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dorix: output has 10 values, want 76800");
}

TEST(ScratchPool, SetsAreReused) {
  scratchPool pool;
  auto a = pool.Take();
  a->sized(1000);
  const std::uint16_t* data = a->copy.data();
  pool.Give(std::move(a));
  auto b = pool.Take();
  b->sized(800);  // smaller: no new buffers
  EXPECT_EQ(b->copy.data(), data);
  EXPECT_EQ(b->copy.size(), 800u);
  EXPECT_EQ(b->small.size(), 801u);
  auto c = pool.Take();  // the pool is empty: a fresh set
  EXPECT_NE(c.get(), nullptr);
  EXPECT_NE(c.get(), b.get());
}

}  // namespace
}  // namespace dorix
