/*
 * Checks the geometry toolbox against hand-worked values and against slow, plainly written
 * versions of the same searches. Fixtures come from SplitMix64, so the data are identical on every
 * platform. plainRansac draws from the same generator seed and in the same order as
 * RansacPlaneWith, and must agree with it plane for plane and index for index. bfsLabels and a
 * pairwise brute-force rectangle search do the same job for labelComponents and MinAreaRect.
 */
#include "agent/dimension/geometry.h"

#include <cmath>
#include <deque>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "agent/dimension/random.h"
#include "testing/scene/scene.h"

namespace zenu::dimension {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Test data from our own generator, so the fixtures are the same everywhere.
struct Rng {
  SplitMix64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  // Keeps the top 53 bits of a draw and scales them by 2^-53 to a fraction in [0, 1), then maps
  // that onto [lo, hi); e.g. lo = -500, hi = 500 and a fraction of 0.25 give -250, and hi itself
  // is never returned.
  double Uniform(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(g.Next() >> 11) * 0x1.0p-53;
  }
  double Normal(double sigma) {  // Box-Muller
    // u starts at 2^-53 rather than 0 so log(u) stays finite; each call spends two draws and
    // returns only the cosine value.
    const double u = Uniform(0x1.0p-53, 1), v = Uniform(0, 1);
    return sigma * std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
  }
};

// Takes |d|, so opposite normals count as parallel (0 degrees); this matters because RANSAC planes
// carry no sign convention.
double angleDeg(const Point3& a, const Point3& b) {
  const double d = a.x * b.x + a.y * b.y + a.z * b.z;
  const double la = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
  const double lb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
  // The min keeps acos in its domain when rounding pushes the ratio slightly above 1.
  return std::acos(std::min(1.0, std::fabs(d) / (la * lb))) * 180 / std::numbers::pi;
}

// A table seen from above at about 1 m, tilted, with noise and a share of
// points scattered anywhere in front of the camera.
std::vector<Point3> tableCloud(size_t n, double outlierShare, uint64_t seed, Point3* normal) {
  Rng r(seed);
  // The table: z = 1000 + 0.12 x - 0.05 y.
  *normal = {0.12, -0.05, -1};
  std::vector<Point3> pts;
  pts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Each point is scattered with probability outlierShare; the two branches spend different
    // numbers of draws, so the seed fixes the whole cloud.
    if (r.Uniform(0, 1) < outlierShare) {
      pts.push_back({r.Uniform(-500, 500), r.Uniform(-400, 400), r.Uniform(300, 1100)});
    } else {
      const double x = r.Uniform(-500, 500), y = r.Uniform(-400, 400);
      // Noise of sigma 2 mm keeps nearly every table point inside the 10 mm threshold the tests
      // use.
      pts.push_back({x, y, 1000 + 0.12 * x - 0.05 * y + r.Normal(2)});
    }
  }
  return pts;
}

// The search as plainly written: every iteration counts every point, the first
// strictly highest count wins.
RansacResult plainRansac(std::span<const Point3> pts, int iterations, double threshold) {
  const size_t n = pts.size();
  if (n < 3) return {};
  SplitMix64 rng(1);
  size_t bestCount = 0;
  Plane best;
  for (int it = 0; it < iterations; ++it) {
    // Draws i, j, k in the same order as the fast search's up-front draws; a skipped iteration
    // still spends its three draws, so iteration it here uses the same indices as draws[3*it ..
    // 3*it+2] there.
    const size_t i = rng.Below(n), j = rng.Below(n), k = rng.Below(n);
    if (i == j || i == k || j == k) continue;
    const auto pl = planeThrough(pts[i], pts[j], pts[k]);
    if (!pl) continue;
    size_t count = 0;
    for (const Point3& p : pts) count += std::fabs(pl->Distance(p)) < threshold;
    // Strictly greater, so on a tie the earlier iteration keeps its plane, as the inverted
    // iteration number in the fast search's key does.
    if (count > bestCount) {
      bestCount = count;
      best = *pl;
    }
  }
  // No counted plane gives the empty result with a zero plane, which is what RansacPlaneWith
  // returns when its best key stays 0.
  if (bestCount == 0) return {};
  RansacResult res{{}, best};
  for (size_t i = 0; i < n; ++i) {
    if (std::fabs(best.Distance(pts[i])) < threshold) res.inliers.push_back(static_cast<int>(i));
  }
  return res;
}

void expectSame(const RansacResult& got, const RansacResult& want, const char* what) {
  // Planes are compared exactly, not within a tolerance: both searches must rebuild the winning
  // plane with planeThrough from the same three points.
  EXPECT_EQ(got.plane, want.plane) << what;
  EXPECT_EQ(got.inliers, want.inliers) << what;
}

TEST(SplitMix64, ReferenceSequenceAndBounds) {
  SplitMix64 g(1234567);
  // Pinned outputs of the generator; if they shift, every fixture and every RANSAC draw in these
  // tests shifts with them.
  EXPECT_EQ(g.Next(), 6457827717110365317ULL);
  EXPECT_EQ(g.Next(), 3203168211198807973ULL);
  EXPECT_EQ(g.Next(), 9817491932198370423ULL);
  SplitMix64 one(1);
  EXPECT_EQ(one.Next(), 10451216379200822465ULL);

  SplitMix64 b(7);
  std::vector<int> hist(3);
  // 3000 draws of Below(3) give about 1000 per value, so a floor of 900 is a loose check that no
  // value is starved.
  for (int i = 0; i < 3000; ++i) {
    const uint64_t v = b.Below(3);
    ASSERT_LT(v, 3u);
    ++hist[v];
  }
  for (int h : hist) EXPECT_GT(h, 900);
  EXPECT_EQ(b.Below(1), 0u);
  EXPECT_EQ(b.Below(0), 0u);
}

TEST(Plane, TiltBasisAndSide) {
  // |C| = 1 gives asin(1) = pi/2, so the tilt is 90 - 90 = 0 degrees; C = 0 on the next line gives
  // 90.
  EXPECT_NEAR((Plane{0, 0, -1, 1000}).TiltAngleDeg(), 0, 1e-12);
  EXPECT_NEAR((Plane{1, 0, 0, 5}).TiltAngleDeg(), 90, 1e-12);
  const double s = std::sin(20 * std::numbers::pi / 180), c = std::cos(20 * std::numbers::pi / 180);
  EXPECT_NEAR((Plane{0, s, c, 0}).TiltAngleDeg(), 20, 1e-9);
  // asin of a value above 1 is not a number; TiltAngleDeg caps |C| at 1 first.
  EXPECT_NEAR((Plane{0, 0, 1.0000000001, 0}).TiltAngleDeg(), 0, 1e-12);  // |C| capped at 1

  const Plane away{0.1, 0, -std::sqrt(0.99), -900};
  // D < 0 turns all four signs; == on doubles treats -0.0 and 0.0 as equal.
  EXPECT_EQ(away.TowardCamera(), (Plane{-0.1, -0.0, std::sqrt(0.99), 900}));
  // After one turn D >= 0, so a second turn changes nothing.
  EXPECT_EQ(away.TowardCamera().TowardCamera(), away.TowardCamera());
  // Points between the table and the camera are above it.
  const Plane table = Plane{0, 0, -1, 1000}.TowardCamera();
  // D is already 1000 >= 0, so the plane stays as it is: -950 + 1000 = 50 mm above the table.
  EXPECT_NEAR(table.Distance({0, 0, 950}), 50, 1e-12);

  // |A| = 0.95 and |A| = 1 take Basis's other auxiliary axis; the others take the x axis.
  for (const Plane& p : {Plane{0, 0, 1, 3}, Plane{0.95, 0, std::sqrt(1 - 0.9025), 0},
                         Plane{0.6, 0.48, 0.64, -10}, Plane{-1, 0, 0, 0}}) {
    const auto [u, v] = p.Basis();
    const Point3 n{p.A, p.B, p.C};
    auto dot = [](const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
    EXPECT_NEAR(dot(u, u), 1, 1e-12);
    EXPECT_NEAR(dot(v, v), 1, 1e-12);
    EXPECT_NEAR(dot(u, v), 0, 1e-12);
    EXPECT_NEAR(dot(u, n), 0, 1e-12);
    EXPECT_NEAR(dot(v, n), 0, 1e-12);
    // Right-handed: u x v = n.
    const Point3 w{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
    // (u x v) · n = 1 holds only when u, v and n form a right-handed frame.
    EXPECT_NEAR(dot(w, n), 1, 1e-12);
  }
}

TEST(PlaneThrough, OkAndDegenerate) {
  const auto p = planeThrough({0, 0, 10}, {1, 0, 10}, {0, 1, 10});
  ASSERT_TRUE(p);
  // cross((1,0,0), (0,1,0)) = (0,0,1) and D = -(0,0,1)·(0,0,10) = -10.
  EXPECT_EQ(*p, (Plane{0, 0, 1, -10}));
  EXPECT_FALSE(planeThrough({1, 2, 3}, {1, 2, 3}, {4, 5, 6}));
  EXPECT_FALSE(planeThrough({0, 0, 0}, {1, 1, 1}, {2, 2, 2}));
  // The normal's length 1e-12 is below planeThrough's 1e-10 floor, so even a true triangle this
  // small is refused.
  EXPECT_FALSE(planeThrough({0, 0, 0}, {1e-6, 0, 0}, {0, 1e-6, 0}));  // |n| = 1e-12
  // A NaN coordinate makes the normal's length NaN, which fails the >= test.
  EXPECT_FALSE(planeThrough({kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}));
}

TEST(FitPlaneLSQ, ExactPlaneAndRefusals) {
  std::vector<Point3> pts;
  for (int y = -2; y <= 2; ++y) {
    // A 7 by 5 grid on z = 1000 + 0.1 x; the fit's gradient is (0.1, 0), so g = sqrt(0.01 + 0 + 1)
    // = sqrt(1.01).
    for (int x = -3; x <= 3; ++x) pts.push_back({x * 50.0, y * 40.0, 1000 + 0.1 * x * 50.0});
  }
  std::vector<int> all(pts.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  const auto p = FitPlaneLSQ(pts, all);
  ASSERT_TRUE(p);
  const double g = std::sqrt(1.01);
  EXPECT_NEAR(p->A, 0.1 / g, 1e-12);
  EXPECT_NEAR(p->B, 0, 1e-12);
  EXPECT_NEAR(p->C, -1 / g, 1e-12);
  for (const Point3& q : pts) EXPECT_NEAR(p->Distance(q), 0, 1e-9);

  const int two[] = {0, 1};
  EXPECT_FALSE(FitPlaneLSQ(pts, two));
  const int outside[] = {0, 1, static_cast<int>(pts.size())};
  EXPECT_FALSE(FitPlaneLSQ(pts, outside));
  const int negative[] = {0, 1, -1};
  EXPECT_FALSE(FitPlaneLSQ(pts, negative));
  // A plane containing the optical axis: x and y lie on one line.
  std::vector<Point3> wall;
  // Every point has x = 2 y, so sxx = 4 syy and sxy = 2 syy, and the determinant sxx·syy - sxy² is
  // exactly 0.
  for (int i = 0; i < 10; ++i) wall.push_back({i * 10.0, i * 5.0, 500.0 + i * 37 % 11});
  std::vector<int> w(wall.size());
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int>(i);
  EXPECT_FALSE(FitPlaneLSQ(wall, w));
}

TEST(RansacPlane, DegenerateInputsGiveNothing) {
  std::vector<Point3> line;
  for (int i = 0; i < 50; ++i) line.push_back({i * 1.0, i * 2.0, 1000 + i * 3.0});
  const std::vector<Point3> same(40, Point3{5, 5, 900});
  struct Case {
    const char* name;
    std::vector<Point3> pts;
  } cases[] = {
      {"none", {}},
      {"one", {{0, 0, 1000}}},
      {"two", {{0, 0, 1000}, {1, 0, 1000}}},
      {"identical", same},
      {"on one line", line},
  };
  // In each case every draw is coincident or collinear, or there are fewer than 3 points, so no
  // plane is ever counted, with one worker or several.
  for (const auto& c : cases) {
    for (int workers : {1, 4}) {
      const RansacResult r = RansacPlaneWith(c.pts, 100, 10, workers);
      EXPECT_TRUE(r.inliers.empty()) << c.name;
      EXPECT_EQ(r.plane, Plane{}) << c.name;
    }
  }
  // Nothing can be strictly within a zero threshold.
  Point3 n;
  const auto pts = tableCloud(200, 0, 3, &n);
  // A zero threshold is refused before any draw is made.
  EXPECT_TRUE(RansacPlane(pts, 50, 0).inliers.empty());
}

TEST(RansacPlane, RecoversTheTableWithOutliersAndRepeats) {
  Point3 truth;
  // About 70% of 20000 points, roughly 14000, lie on the table, hence the floor of 13000 inliers.
  const auto pts = tableCloud(20000, 0.3, 11, &truth);
  const RansacResult r = RansacPlane(pts, 1000, 10);
  ASSERT_FALSE(r.inliers.empty());
  EXPECT_LT(angleDeg({r.plane.A, r.plane.B, r.plane.C}, truth), 0.5);
  EXPECT_GT(r.inliers.size(), 13000u);
  EXPECT_TRUE(std::is_sorted(r.inliers.begin(), r.inliers.end()));
  for (int i : r.inliers) ASSERT_LT(std::fabs(r.plane.Distance(pts[i])), 10);

  // A fixed seed per call means a second call and a single worker must reproduce the result
  // exactly.
  expectSame(RansacPlane(pts, 1000, 10), r, "second call");
  expectSame(RansacPlaneWith(pts, 1000, 10, 1), r, "one worker");
}

// The fast search (giving up early, several workers) must pick exactly the
// plane of the plain search, also where counts tie.
TEST(RansacPlane, SameAsThePlainSearch) {
  Point3 n;
  // All 1200 grid points lie on one plane, so every valid draw counts all of them and only the tie
  // rule decides.
  std::vector<Point3> exact;  // every drawn plane counts every point: the first valid draw wins
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) exact.push_back({x * 7.0, y * 9.0, 800 + 0.2 * x * 7.0 + 0.1 * y * 9.0});
  }
  // A level table with points just inside the threshold above it, where a
  // single-precision count would drop them (1009.999999 rounds to 1010.0f),
  // and a tilted plane with fewer points than the table has in double
  // precision but more than it would have in single.
  std::vector<Point3> edge;
  for (int i = 0; i < 1000; ++i) edge.push_back({(i % 40) * 9.0, (i / 40) * 7.0, 1000});
  for (int i = 0; i < 300; ++i) edge.push_back({(i % 20) * 11.0 + 3, (i / 20) * 13.0 + 2, 1009.999999});
  // |990 - 1000| = 10 is not strictly below the threshold, so these points must stay out in both
  // searches.
  for (int i = 0; i < 20; ++i) edge.push_back({i * 5.0, 300, 990});  // exactly at the threshold
  // The level plane counts 1000 + 300 = 1300 points in double precision but only 1000 in single;
  // these 1150 points sit between those two counts, so a single-precision count alone would pick
  // the wrong plane.
  for (int i = 0; i < 1150; ++i) {
    const double x = (i % 50) * 8.0, y = (i / 50) * 6.0;
    edge.push_back({x, y, 2000 + 0.5 * x});
  }
  // Coordinates too large for single precision take the exact path.
  std::vector<Point3> huge = tableCloud(3000, 0.2, 9, &n);
  // 1e20 exceeds the screen's limit of 1e18, so these points stay NaN in the single-precision
  // arrays and their blocks are counted exactly.
  for (size_t i = 0; i < huge.size(); i += 97) huge[i] = {1e20, -3e19, 1000};
  huge[5] = {std::numeric_limits<double>::infinity(), 0, 1000};
  struct Case {
    const char* name;
    std::vector<Point3> pts;
    int iterations;
    double threshold;
  } cases[] = {
      {"at the threshold", edge, 200, 10},
      {"huge coordinates", huge, 200, 10},
      {"outliers", tableCloud(6000, 0.3, 5, &n), 300, 10},
      {"mostly clutter", tableCloud(5001, 0.8, 6, &n), 400, 4},
      {"ties on an exact plane", exact, 200, 10},
      {"few points", tableCloud(7, 0.5, 8, &n), 50, 10},
  };
  // fabs(NaN) < threshold is false, so the point is never an inlier in either search.
  cases[1].pts[17] = {kNaN, 0, 900};  // a point that is not a number is never counted
  for (const auto& c : cases) {
    const RansacResult want = plainRansac(c.pts, c.iterations, c.threshold);
    // One, three and eight workers share the iterations differently, yet each must give the plain
    // result.
    for (int workers : {1, 3, 8}) {
      expectSame(RansacPlaneWith(c.pts, c.iterations, c.threshold, workers), want, c.name);
    }
  }
}

// A calibration picture: a tilted table with a box on it, camera noise,
// holes and mixed pixels at the box's edges.
TEST(RansacPlane, FindsTheTableOfARenderedScene) {
  testing::Scene s;
  s.camera = testing::Camera::Mode(320);
  s.tiltXDeg = 8;
  s.tiltYDeg = -3;
  s.boxes.push_back({.length = 250, .width = 200, .height = 120, .a = 60, .b = -30, .yawDeg = 20});
  s.artefacts = {.noiseSigma = 1.5, .holeShare = 0.05, .mixedShare = 0.5};
  const testing::SceneRenderer r(s);
  const testing::Frame f = r.Render(0);
  std::vector<Point3> pts;
  for (const auto& p : f.cloud) {
    // Only points with positive depth are kept for the fit.
    if (p.Z > 0) pts.push_back({p.X, p.Y, p.Z});
  }
  const RansacResult res = RansacPlane(pts, 1000, 10);
  const Plane want = r.TablePlane();
  // The fitted plane has no sign convention, so it is turned towards the camera before its normal
  // and D are compared with the rendered table.
  const Plane got = res.plane.TowardCamera();
  EXPECT_LT(angleDeg({got.A, got.B, got.C}, {want.A, want.B, want.C}), 0.5);
  EXPECT_NEAR(got.D, want.D, 5);
  // The box is 120 mm tall, so a signed height under 20 mm above the table means no point of the
  // box top was taken as an inlier.
  for (int i : res.inliers) ASSERT_LT(want.Distance(pts[i]), 20) << "a point of the box top";
}

// ---- labelComponents

Components bfsLabels(const std::vector<uint8_t>& mask, int w, int h) {
  // Breadth-first, with rows and columns found by division; labels depend only on which pixel the
  // scan meets first, so a stack-based fill must give the same labels and sizes.
  Components out;
  out.labels.assign(mask.size(), -1);
  for (int start = 0; start < w * h; ++start) {
    if (!mask[start] || out.labels[start] != -1) continue;
    const int comp = static_cast<int>(out.sizes.size());
    int size = 0;
    std::deque<int> q{start};
    out.labels[start] = comp;
    while (!q.empty()) {
      const int p = q.front();
      q.pop_front();
      ++size;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int x = p % w + dx, y = p / w + dy;
          if (x < 0 || x >= w || y < 0 || y >= h) continue;
          if (mask[y * w + x] && out.labels[y * w + x] == -1) {
            out.labels[y * w + x] = comp;
            q.push_back(y * w + x);
          }
        }
      }
    }
    out.sizes.push_back(size);
  }
  return out;
}

TEST(LabelComponents, CornersConnectAndNumberingFollowsTheScan) {
  // Two pixels touching at a corner form one component.
  const std::vector<uint8_t> diag = {1, 0, 0, 1};
  // Pixels 0 and 3 of a 2 by 2 picture touch only at a corner, which 8-connectivity joins.
  const Components d = labelComponents(diag, 2, 2);
  EXPECT_EQ(d.labels, (std::vector<int>{0, -1, -1, 0}));
  EXPECT_EQ(d.sizes, (std::vector<int>{2}));

  // A component met first lower down but whose first pixel comes earlier in
  // the scan gets the lower number.
  const std::vector<uint8_t> m = {
      0, 0, 0, 1,  //
      1, 0, 0, 1,  //
      1, 0, 0, 0,  //
  };
  // The scan reaches index 3 before index 4, so the right column becomes component 0 and the left
  // one component 1.
  const Components c = labelComponents(m, 4, 3);
  EXPECT_EQ(c.labels, (std::vector<int>{-1, -1, -1, 0, 1, -1, -1, 0, 1, -1, -1, -1}));
  EXPECT_EQ(c.sizes, (std::vector<int>{2, 2}));

  // Pixels the mask lacks are unset; nonsense sizes give nothing.
  const std::vector<uint8_t> shortMask = {1, 1};
  // The two-byte mask covers only the first row of 2 by 2; the missing row counts as unset.
  EXPECT_EQ(labelComponents(shortMask, 2, 2).labels, (std::vector<int>{0, 0, -1, -1}));
  EXPECT_TRUE(labelComponents(shortMask, 0, 2).labels.empty());
  EXPECT_TRUE(labelComponents(shortMask, -3, 2).labels.empty());
}

TEST(LabelComponents, SameAsAPlainBreadthFirstSearch) {
  struct Size {
    int w, h;
    double density;
  } sizes[] = {{1, 1, 0.5}, {1, 40, 0.6}, {40, 1, 0.6}, {37, 23, 0.45}, {64, 48, 0.6}, {160, 120, 0.3}};
  uint64_t seed = 1;
  for (const auto& s : sizes) {
    Rng r(seed++);
    std::vector<uint8_t> mask(static_cast<size_t>(s.w * s.h));
    for (auto& v : mask) v = r.Uniform(0, 1) < s.density ? 1 : 0;
    const Components got = labelComponents(mask, s.w, s.h);
    const Components want = bfsLabels(mask, s.w, s.h);
    EXPECT_EQ(got.labels, want.labels) << s.w << "x" << s.h;
    EXPECT_EQ(got.sizes, want.sizes) << s.w << "x" << s.h;
  }
}

TEST(LabelComponents, WholePictureIsOneComponent) {
  const int w = 640, h = 480;
  // 307200 set pixels in one component; the labeller's stack is sized to the whole picture, so
  // depth never limits it.
  std::vector<uint8_t> mask(w * h, 1);
  const Components c = labelComponents(mask, w, h);
  EXPECT_EQ(c.sizes, (std::vector<int>{w * h}));
  EXPECT_EQ(std::count(c.labels.begin(), c.labels.end(), 0), w * h);

  // A one-pixel serpentine: one long thin component through the whole picture.
  std::fill(mask.begin(), mask.end(), 0);
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; ++x) mask[y * w + x] = 1;
    // Even rows are fully set and each odd row has one pixel joining the two rows around it, at
    // the right end and then at the left in turn.
    if (y + 1 < h) mask[(y + 1) * w + ((y / 2) % 2 == 0 ? w - 1 : 0)] = 1;
  }
  const Components s = labelComponents(mask, w, h);
  ASSERT_EQ(s.sizes.size(), 1u);
  EXPECT_EQ(s.sizes[0], std::count(mask.begin(), mask.end(), 1));
}

// ---- convexHull2D, MinAreaRect

double cross(const Point2& o, const Point2& a, const Point2& b) {
  // Positive when o, a, b turn left (counter-clockwise with y up), zero when collinear.
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Points uniform in a rectangle with half-sides w and h, rotated by a and moved to (cx, cy).
std::vector<Point2> randomBlob(Rng& r, int n) {
  const double a = r.Uniform(0, std::numbers::pi), ca = std::cos(a), sa = std::sin(a);
  const double w = r.Uniform(5, 200), h = r.Uniform(5, 200), cx = r.Uniform(-300, 300), cy = r.Uniform(-300, 300);
  std::vector<Point2> pts;
  for (int i = 0; i < n; ++i) {
    const double u = r.Uniform(-w, w), v = r.Uniform(-h, h);
    pts.push_back({cx + u * ca - v * sa, cy + u * sa + v * ca});
  }
  return pts;
}

TEST(ConvexHull2D, EdgePointsDroppedAndOrder) {
  // The edge midpoints are collinear with corners and are popped by the turn <= 0 test; (4, 6)
  // lies inside.
  const std::vector<Point2> sq = {{5, 0}, {0, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}, {4, 6}};
  const std::vector<Point2> hull = convexHull2D(sq);
  ASSERT_EQ(hull.size(), 4u);
  const Point2 want[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};  // counter-clockwise from the smallest
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(hull[i].x, want[i].x);
    EXPECT_EQ(hull[i].y, want[i].y);
  }
  // Fewer than three points come back sorted.
  const std::vector<Point2> two = {{3, 1}, {1, 2}};
  const auto h2 = convexHull2D(two);
  ASSERT_EQ(h2.size(), 2u);
  // Sorted by x, so (1, 2) comes before (3, 1).
  EXPECT_EQ(h2[0].x, 1);
  // Values that are not numbers sort first and do not upset the sort.
  std::vector<Point2> withNaN = {{2, 2}, {kNaN, 1}, {1, kNaN}, {kNaN, kNaN}, {0, 0}};
  for (int i = 0; i < 200; ++i) withNaN.push_back({kNaN, static_cast<double>(i % 7)});
  // Only the first two points: (2, 2) and (NaN, 1), where the NaN coordinate sorts first.
  const auto hn = convexHull2D(std::span<const Point2>(withNaN).first(2));
  EXPECT_TRUE(std::isnan(hn[0].x));
  EXPECT_EQ(hn[1].x, 2);
  // Over 200 NaN coordinates would break a comparator that is not a strict weak ordering.
  EXPECT_NO_THROW(convexHull2D(withNaN));
}

TEST(ConvexHull2D, EveryPointInsideEveryEdge) {
  Rng r(21);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<Point2> pts = randomBlob(r, 3 + trial * 4);
    // Every fifth trial repeats a point, which the hull must drop.
    if (trial % 5 == 0) pts.push_back(pts[0]);  // duplicates
    const auto hull = convexHull2D(pts);
    ASSERT_GE(hull.size(), 3u);
    for (size_t i = 0; i < hull.size(); ++i) {
      const Point2& a = hull[i];
      const Point2& b = hull[(i + 1) % hull.size()];
      const Point2& c = hull[(i + 2) % hull.size()];
      // A strictly left turn at every vertex shows that duplicate and collinear points were
      // removed.
      EXPECT_GT(cross(a, b, c), 0) << "hull turns left strictly";
      for (const Point2& p : pts) EXPECT_GE(cross(a, b, p), -1e-9);
    }
  }
}

TEST(MinAreaRect, HandWorkedCases) {
  // For "upright" the first hull edge (0,0)-(10,0) has along 10 < across 40, so Angle is 0 + 90;
  // for "square" along equals across, and that same +90 branch is taken.
  struct Case {
    const char* name;
    std::vector<Point2> pts;
    Rect2D want;
  } cases[] = {
      {"lying", {{0, 0}, {40, 0}, {40, 10}, {0, 10}}, {20, 5, 10, 40, 0}},
      {"upright", {{0, 0}, {10, 0}, {10, 40}, {0, 40}}, {5, 20, 10, 40, 90}},
      {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {5, 5, 10, 10, 90}},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}, {5, 5}}, {}},
      {"two points", {{0, 0}, {1, 1}}, {}},
  };
  for (const auto& c : cases) {
    const Rect2D got = MinAreaRect(c.pts);
    EXPECT_NEAR(got.CenterX, c.want.CenterX, 1e-12) << c.name;
    EXPECT_NEAR(got.CenterY, c.want.CenterY, 1e-12) << c.name;
    EXPECT_NEAR(got.Width, c.want.Width, 1e-12) << c.name;
    EXPECT_NEAR(got.Height, c.want.Height, 1e-12) << c.name;
    EXPECT_NEAR(got.Angle, c.want.Angle, 1e-12) << c.name;
  }
  // A rotated 30 x 80 rectangle: the long side's direction, modulo the half turn.
  const double a = 25 * std::numbers::pi / 180;
  std::vector<Point2> rot;
  for (auto [u, v] : {std::pair{-40.0, -15.0}, {40.0, -15.0}, {40.0, 15.0}, {-40.0, 15.0}}) {
    rot.push_back({100 + u * std::cos(a) - v * std::sin(a), 50 + u * std::sin(a) + v * std::cos(a)});
  }
  const Rect2D r = MinAreaRect(rot);
  EXPECT_NEAR(r.Width, 30, 1e-9);
  EXPECT_NEAR(r.Height, 80, 1e-9);
  // Adding 360 and folding by 180 removes the half-turn by which the long side's direction may
  // come out.
  EXPECT_NEAR(std::fmod(r.Angle + 360, 180), 25, 1e-9);
  EXPECT_NEAR(r.CenterX, 100, 1e-9);
  EXPECT_NEAR(r.CenterY, 50, 1e-9);
}

// The least rectangle has a side along some line through two of the points,
// so trying every such direction finds its area by brute force.
TEST(MinAreaRect, MatchesBruteForceSearch) {
  Rng r(99);
  for (int trial = 0; trial < 40; ++trial) {
    const auto pts = randomBlob(r, 6 + trial);
    double bestArea = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < pts.size(); ++i) {
      for (size_t j = i + 1; j < pts.size(); ++j) {
        const double dx = pts[j].x - pts[i].x, dy = pts[j].y - pts[i].y, len = std::hypot(dx, dy);
        if (len == 0) continue;
        double smin = 1e300, smax = -1e300, tmin = 1e300, tmax = -1e300;
        for (const Point2& p : pts) {
          // s projects onto the pair's direction and t across it; only their spans matter, so no
          // origin shift is needed.
          const double s = (p.x * dx + p.y * dy) / len, t = (-p.x * dy + p.y * dx) / len;
          smin = std::min(smin, s), smax = std::max(smax, s), tmin = std::min(tmin, t), tmax = std::max(tmax, t);
        }
        bestArea = std::min(bestArea, (smax - smin) * (tmax - tmin));
      }
    }
    const Rect2D got = MinAreaRect(pts);
    // A relative tolerance, since areas vary with the blob's random size.
    EXPECT_NEAR(got.Width * got.Height, bestArea, 1e-9 * bestArea) << trial;
    EXPECT_LE(got.Width, got.Height);
    // Every point lies inside the rectangle; its Height side points along Angle.
    const double ang = got.Angle * std::numbers::pi / 180, ux = std::cos(ang), uy = std::sin(ang);
    for (const Point2& p : pts) {
      const double dx = p.x - got.CenterX, dy = p.y - got.CenterY;
      EXPECT_LE(std::fabs(dx * ux + dy * uy), got.Height / 2 + 1e-7) << trial;
      EXPECT_LE(std::fabs(-dx * uy + dy * ux), got.Width / 2 + 1e-7) << trial;
    }
  }
}

TEST(RegressionSlope, Cases) {
  const double xs[] = {1, 2, 3, 4}, ys[] = {3, 5, 7, 9}, same[] = {2, 2, 2, 2};
  // ys = 2 x + 1 exactly, so the slope is 2; equal xs give sxx = 0 and fewer than two values give
  // 0.
  EXPECT_DOUBLE_EQ(regressionSlope(xs, ys), 2);
  EXPECT_EQ(regressionSlope(same, ys), 0);
  EXPECT_EQ(regressionSlope(std::span<const double>(xs, 1), std::span<const double>(ys, 1)), 0);
  EXPECT_EQ(regressionSlope({}, {}), 0);
}

}  // namespace
}  // namespace zenu::dimension
