/*
 * Checks the calibration of a table plane from point clouds against scenes from the test renderer,
 * and the pieces that calibration is built from. Rendered frames pass through calibrateCloud or
 * calibrateFrames, and each test checks the verdict, the message, the log lines, the plane, the
 * depth statistics, the JSON form and, in the levelling aid, the fitted camera. The final tests
 * drive RunCalibration through SceneSensor on a ManualClock. runOnClock moves that clock forward
 * while the run sleeps, so the settle, skip and average steps are timed exactly.
 */
#include "agent/dimension/calibration.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "agent/dimension/camera_model.h"
#include "base/json_value.h"
#include "testing/scene/scene.h"

namespace zenu::dimension {
namespace {

using testing::Scene;
using testing::SceneRenderer;
using Cloud = std::vector<dorix::DXPointCloudData>;

// Converts the radians of std::acos and std::atan2 into the degrees that the results report.
constexpr double kDegPerRad = 180 / std::numbers::pi;

// Collects each log line that the calibration emits, in order. The lambda captures this, so the
// Logged must outlive every call that it is handed to.
struct Logged {
  std::vector<std::string> lines;
  LogFunc fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// A table at 1200 mm filling the view of the 320-wide mode unless changed.
Scene table(double tiltX = 0, double tiltY = 0) {
  // Every other Scene field keeps its default, so a case changes only what it needs on top of this
  // table.
  Scene s;
  s.camera = testing::Camera::Mode(320);
  s.tableDistance = 1200;
  s.tiltXDeg = tiltX;
  s.tiltYDeg = tiltY;
  return s;
}

std::string toJSON(const CalibrationResult& r) {
  json::Writer w;
  r.WriteJSON(w);
  auto out = w.Finish();
  // A writer failure fails the calling test and returns an empty string, so the callers that
  // ignore the result still check that the JSON can be written.
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().String());
  return out ? *out : "";
}

double normalAngleDeg(const Plane& a, const Plane& b) {
  // The dot product of the two unit normals. Its absolute value ignores which side each normal
  // faces, and std::min keeps rounding above 1 from making std::acos return NaN.
  const double d = a.A * b.A + a.B * b.B + a.C * b.C;
  return std::acos(std::min(1.0, std::fabs(d))) * kDegPerRad;
}

TEST(Calibration, OutcomesOnRenderedTables) {
  Scene boxOnTable = table();
  boxOnTable.boxes.push_back({.length = 240, .width = 240, .height = 80});
  Scene shelf = table();  // a shelf as wide as 80 % of the view, the floor 400 mm lower on both sides
  shelf.tableLength = 1068;
  shelf.floorDrop = 400;
  Scene tilted12 = table(12);  // in the 640-wide mode, where the middle row lies closest to the axis
  tilted12.camera = testing::Camera::Mode(640);
  Scene noisy = table(5, -3);
  noisy.artefacts.noiseSigma = 2;

  struct Case {
    const char* name;
    Scene scene;
    const char* status;
    const char* code;
    std::string message;  // empty: not checked
    // The table distance against the render: depths come in whole mm, and on
    // a tilted table the middle pixel's depth is half a pixel off the axis.
    double distanceTolerance;
  } cases[] = {
      {"level", table(), "ok", "", "Table at 1200.0 mm, tilt 0.0°", 0.5},
      {"tilted 12°", tilted12, "warning", "", "Camera tilted 12.0° — over 10° may measure less accurately",
       0.5},
      {"tilted 16°", table(0, 16), "error", "calibration", "Table too tilted! (16.0° > 15° max)", 1},
      {"tilted 31°", table(31), "error", "calibration",
       "The surface reads like a mirror (glossy: 1201 mm away, tilted 31°) — cover it with something "
       "matte, such as paper or cardboard, and check again.",
       1},
      {"box on the table", boxOnTable, "error", "calibration",
       "Remove everything from the table before calibrating (5% of the view is above the table).", 0.5},
      {"floor beyond a shelf", shelf, "error", "calibration",
       "The flat surface found is not the table: 20% of the view is farther away. Clear the table, or aim "
       "the camera so it sees only the table.",
       0.5},
      {"noisy tilted table", noisy, "ok", "", "", 1},
  };
  // Each case renders one frame (Render(0)) and calibrates it over the whole picture, with ROI{}
  // as the frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SceneRenderer r(c.scene);
    const testing::Frame f = r.Render(0);
    Logged log;
    const CalibrationResult res = calibrateCloud(f.cloud, f.width, f.height, log.fn(), ROI{});
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.ErrorCode, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(res.Message, c.message);
    }
    ASSERT_FALSE(log.lines.empty());
    // The last log line always repeats the message, prefixed by whether the result was refused
    // ("error") or accepted (ok or warning).
    EXPECT_EQ(log.lines.back(),
              (res.Status == "error" ? "Calibration refused: " : "Calibration done: ") + res.Message);

    // The plane is the rendered table's, turned towards the camera, whatever
    // the verdict.
    const Plane truth = r.TablePlane();
    // A non-negative D together with the matching normal means the fitted plane is turned to face
    // the camera, so that D reads as a distance.
    EXPECT_GE(res.PlaneD, 0);
    EXPECT_LT(normalAngleDeg(res.plane(), truth), 0.1);
    EXPECT_NEAR(res.PlaneD, truth.D, 1.0);
    EXPECT_NEAR(res.TiltAngleDeg, truth.TiltAngleDeg(), 0.1);
    EXPECT_EQ(res.MedianZ, res.TableDistanceMM);
    // With ROI{}, no measuring frame or reference frame is recorded.
    EXPECT_EQ(res.heightOffsetMM(), 0);
    EXPECT_FALSE(res.ROI.has_value());
    EXPECT_FALSE(res.RefROI.has_value());
    // At most 20000 table points are kept for the result, however many pixels the mode has.
    EXPECT_LE(res.Points.size(), 20000u);
    EXPECT_GT(res.Points.size(), 0u);
    EXPECT_NEAR(res.TableDistanceMM, 1200, c.distanceTolerance);

    // With every valid point on the table, the statistics are those of all
    // depths, sorted.
    if (res.TableSharePct != 100) continue;
    std::vector<double> zs;
    double sum = 0;
    for (const auto& p : f.cloud) {
      if (pointValid(p.X, p.Y, p.Z)) zs.push_back(p.Z), sum += p.Z;
    }
    std::sort(zs.begin(), zs.end());
    const size_t n = zs.size();
    // Each percentile is element k·n/100 of the sorted depths, using integer division, and is
    // rounded to 0.1 mm. For example, the median is zs[n/2].
    EXPECT_EQ(res.MedianZ, std::round(zs[n / 2] * 10) / 10);
    EXPECT_EQ(res.P75Z, std::round(zs[75 * n / 100] * 10) / 10);
    EXPECT_EQ(res.P90Z, std::round(zs[90 * n / 100] * 10) / 10);
    EXPECT_NEAR(res.MeanZ, sum / static_cast<double>(n), 0.05);
    EXPECT_LE(res.MedianZ, res.P75Z);
    EXPECT_LE(res.P75Z, res.P90Z);
  }
}

// A ribbed cover: the pixels, mixed, at three levels 21 mm apart, the middle
// one 44 % of them. No plane holds half the view, and nothing lies more than
// 25 mm off the middle one.
TEST(Calibration, NoDominantSurface) {
  testing::Frame f = SceneRenderer(table()).Render(0);
  for (size_t i = 0; i < f.cloud.size(); ++i) {
    auto& p = f.cloud[i];
    // m cycles through 0–24. Values 0–6 move a pixel 21 mm nearer (7 of 25, or 28 %), 7–17 keep it
    // (11 of 25, 44 %), and 18–24 move it 21 mm farther (28 %).
    const size_t m = (i * 7919) % 25;
    // Scaling X, Y and Z by the same factor k slides the point along its ray, so only its depth
    // changes, by the chosen amount.
    const float k = (p.Z + (m < 7 ? -21.f : m < 18 ? 0.f : 21.f)) / p.Z;
    p = {p.X * k, p.Y * k, p.Z * k};
  }
  const CalibrationResult res = calibrateCloud(f.cloud, f.width, f.height, nullptr, ROI{});
  EXPECT_EQ(res.Status, "error");
  EXPECT_EQ(res.ErrorCode, "calibration");
  EXPECT_EQ(res.Message, "No dominant flat surface (44% of the view) — point the camera at the empty table.");
  // Neither share counts the 56 % off the middle level, so the refusal rests on the 44 % plane
  // share alone.
  EXPECT_EQ(res.AboveSharePct, 0);
  EXPECT_EQ(res.BeyondSharePct, 0);
}

// The level table in the 640-wide mode: every number and log line exactly.
TEST(Calibration, LevelTableInDetail) {
  Scene s = table();
  s.camera = testing::Camera::Mode(640);
  const testing::Frame f = SceneRenderer(s).Render(0);
  Logged log;
  const CalibrationResult res = calibrateCloud(f.cloud, f.width, f.height, log.fn(), ROI{});
  // The 640-wide mode gives 640×480 = 307200 valid points, and each of them is a plane inlier.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Valid 3D points: 307200",
                           "Plane inliers: 307200 / 307200",
                           "Table 100%, above table 0.0%, behind table 0.0%",
                           "Table Z stats: Mean=1200.0  Median=1200.0  P75=1200.0  P90=1200.0 mm",
                           "Calibration done: Table at 1200.0 mm, tilt 0.0°",
                       }));
  EXPECT_EQ(res.TableDistanceMM, 1200);
  EXPECT_EQ(res.TiltAngleDeg, 0);
  // The normal (0, 0, −1) faces the camera and D is positive, which together put the plane at z =
  // 1200.
  EXPECT_EQ(res.PlaneC, -1);
  EXPECT_EQ(res.PlaneD, 1200);
  EXPECT_EQ(res.TableSharePct, 100);
  EXPECT_EQ(res.AboveSharePct, 0);
  EXPECT_EQ(res.BeyondSharePct, 0);
  // 307,200 table points thinned to every 16th from the first.
  ASSERT_EQ(res.Points.size(), 19200u);
  EXPECT_EQ(res.Points[0].x, f.cloud[0].X);
  EXPECT_EQ(res.Points[1].x, f.cloud[16].X);
  // The last kept point is 19199 × 16 = 307184.
  EXPECT_EQ(res.Points.back().y, f.cloud[307184].Y);
}

// Keeps the first n valid points of a grid spread over the picture; every other
// pixel gives no depth.
Cloud keepSpread(const testing::Frame& f, int n) {
  // Default points count as invalid, as "all invalid" in Level.TableNotInView relies on, so only
  // the copied pixels give depth.
  Cloud out(f.cloud.size());
  int kept = 0;
  // The stride of 37 spreads the kept pixels over the rows. In the 320×240 mode it gives about
  // 2075 positions, enough for every n used here.
  for (size_t i = 0; i < f.cloud.size() && kept < n; i += 37) out[i] = f.cloud[i], ++kept;
  return out;
}

TEST(Calibration, TooFewPointsAndReferenceFrames) {
  const testing::Frame f = SceneRenderer(table()).Render(0);
  {
    // 999 valid points are refused and 1000 are accepted, so 1000 is the smallest cloud that
    // calibrates.
    const CalibrationResult res = calibrateCloud(keepSpread(f, 999), f.width, f.height, nullptr, ROI{});
    // Only status, code and message: the plane fit never ran.
    EXPECT_EQ(toJSON(res),
              R"({"table_distance_mm":0,"tilt_angle_deg":0,"plane_a":0,"plane_b":0,"plane_c":0,"plane_d":0,)"
              R"("status":"error","message":"Not enough valid points. Check sensor connection.",)"
              R"("error_code":"calibration","mean_z":0,"median_z":0,"p75_z":0,"p90_z":0,)"
              R"("table_share_pct":0,"above_share_pct":0,"beyond_share_pct":0})");
  }
  {
    Logged log;
    const CalibrationResult res = calibrateCloud(keepSpread(f, 1000), f.width, f.height, log.fn(), ROI{});
    EXPECT_EQ(res.Status, "ok");
    EXPECT_EQ(res.Message, "Table at 1200.0 mm, tilt 0.0°");
    EXPECT_EQ(log.lines.front(), "Valid 3D points: 1000");
  }

  // A reference frame: the table is read there, the measuring frame recorded.
  const ROI measuring{0.25, 0.25, 0.75, 0.75}, reference{0, 0, 0.5, 0.5};
  {
    Logged log;
    const CalibrationResult res = calibrateFrames(f.cloud, f.width, f.height, log.fn(), measuring, reference);
    EXPECT_EQ(res.Status, "ok");
    EXPECT_EQ(res.RefROI, reference);
    EXPECT_EQ(res.ROI, measuring);
    EXPECT_EQ(res.frame(), measuring);
    EXPECT_EQ(res.refFrame(), reference);
    ASSERT_GE(log.lines.size(), 3u);
    // The reference frame 0–0.5 of 320×240 px covers columns 0–159 and rows 0–119. The measuring
    // line that follows it repeats the reference frame's pixel range, not the measuring frame's.
    EXPECT_EQ(log.lines[0], "Reading the table in: x 0–159, y 0–119 of 320×240 px");
    EXPECT_EQ(log.lines[1], "Measuring frame: x 0–159, y 0–119 of 320×240 px");
    // 160 × 120 = 19200 points, taken from the reference frame only.
    EXPECT_EQ(log.lines[2], "Valid 3D points: 19200");
    // Every table point comes from the reference frame.
    for (const Point3& p : res.Points) EXPECT_LT(p.x, 0);
    const std::string js = toJSON(res);
    EXPECT_NE(js.find(R"("roi":{"x0":0.25,"y0":0.25,"x1":0.75,"y1":0.75},"ref_roi":{"x0":0,"y0":0,"x1":0.5,"y1":0.5},"points":[[)"),
              std::string::npos);
  }
  {
    // A whole-picture measuring frame is dropped, as ROI{} is, while the reference frame is still
    // kept.
    const CalibrationResult res = calibrateFrames(f.cloud, f.width, f.height, nullptr, ROI{0, 0, 1, 1}, reference);
    EXPECT_EQ(res.RefROI, reference);
    EXPECT_FALSE(res.ROI.has_value());
    const std::string js = toJSON(res);
    EXPECT_EQ(js.find(R"("roi")"), std::string::npos);
    EXPECT_NE(js.find(R"("ref_roi")"), std::string::npos);
  }
  {
    // A whole-picture reference frame is no reference frame.
    Logged log;
    const CalibrationResult res = calibrateFrames(f.cloud, f.width, f.height, log.fn(), measuring, ROI{0, 0, 1, 1});
    EXPECT_EQ(res.ROI, measuring);
    EXPECT_FALSE(res.RefROI.has_value());
    // With no reference frame, the table is read in the measuring frame, 0.25–0.75 of 320×240,
    // which is x 80–239 and y 60–179. That area is again 160 × 120 = 19200 points.
    EXPECT_EQ(log.lines[0], "Measuring frame: x 80–239, y 60–179 of 320×240 px");
    EXPECT_EQ(log.lines[1], "Valid 3D points: 19200");
  }
}

// Clouds no camera should give still give a result of finite numbers.
TEST(Calibration, DegenerateCloudsGiveFiniteResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const int w = 160, h = 120;
  Scene small = table(4);
  small.camera = testing::Camera::Mode(w);
  const testing::Frame base = SceneRenderer(small).Render(0);
  Scene stepped = small;  // the table on a bench, the floor 30 mm further around it
  stepped.tableLength = 700, stepped.tableWidth = 500, stepped.floorDrop = 30;

  // Every pixel holds the same point, so no plane can be spanned.
  Cloud equal(w * h, {10, 20, 1000});
  Cloud line(w * h);
  for (size_t i = 0; i < line.size(); ++i) line[i] = {float(i), 0, 1000};
  Cloud mixed = base.cloud;
  // Every third pixel becomes a mix of NaN and infinities, which pointValid rejects, while the
  // rest of the rendered table stays.
  for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = {i % 2 ? nan : 5.f, inf, i % 4 ? -inf : nan};
  // A wall along the optical axis, its points 500 and 3000 mm away: the
  // least-squares refit (z over x and y) lands between them, on no point.
  Cloud wall(w * h);
  for (size_t i = 0; i < wall.size(); ++i) {
    // x stays within 97–103 and y runs over −480 to 474, so the points lie near the plane x = 100,
    // and its normal is close to the x axis.
    wall[i] = {100 + float(i % 7) - 3, float(i % 160) * 6 - 480, i % 2 ? 500.f : 3000.f};
  }
  Cloud huge = base.cloud;
  // Every fifth pixel is given coordinates near the float limit, to test for overflow in the sums.
  for (size_t i = 0; i < huge.size(); i += 5) huge[i] = {3e38f, -3e38f, 3e38f};

  struct Case {
    const char* name;
    Cloud cloud;
    const char* message;  // empty: any
  } cases[] = {
      {"all points equal", equal, "Could not fit a table plane. Check sensor placement."},
      {"all on one line", line, "Could not fit a table plane. Check sensor placement."},
      {"not numbers and infinities", mixed, ""},
      {"huge coordinates", huge, ""},
      {"wall", wall, "The surface reads like a mirror (glossy: 3000 mm away, tilted 90°) — cover it with something "
                     "matte, such as paper or cardboard, and check again."},
      {"two parallel planes", SceneRenderer(stepped).Render(0).cloud, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CalibrationResult res = calibrateCloud(c.cloud, w, h, nullptr, ROI{});
    // An empty message accepts any verdict, so these cases check only that the numbers are finite
    // and the JSON writes.
    if (*c.message) {
      EXPECT_EQ(res.Message, c.message);
    }
    for (double v : {res.TableDistanceMM, res.TiltAngleDeg, res.PlaneA, res.PlaneB, res.PlaneC, res.PlaneD,
                     res.MeanZ, res.MedianZ, res.P75Z, res.P90Z, res.TableSharePct, res.AboveSharePct,
                     res.BeyondSharePct}) {
      EXPECT_TRUE(std::isfinite(v));
    }
    // toJSON fails the test itself if the result cannot be written.
    toJSON(res);
  }
  // The wall's refit left nothing, so the sampled plane and its points stay.
  const CalibrationResult res = calibrateCloud(wall, w, h, nullptr, ROI{});
  // A normal close to ±x: the plane sampled on the wall.
  EXPECT_NEAR(std::fabs(res.PlaneA), 1, 1e-3);
  EXPECT_EQ(res.TableSharePct, 100);
}

TEST(Calibration, JSONRoundTrip) {
  const testing::Frame f = SceneRenderer(table(3)).Render(0);
  CalibrationResult res = calibrateFrames(f.cloud, f.width, f.height, nullptr, ROI{0.1, 0.1, 0.9, 0.9},
                                          ROI{0.2, 0.2, 0.6, 0.6});
  // Keeps the JSON short. The points are still written, and they must survive the round trip.
  res.Points.resize(3);
  res.Box = BoxCorrection{.A = 1.02, .B = -1.5, .Edge = 2.25, .Beta = 0,
                          .Box = {300, 200, 150}, .Fit = {{{200, 300, 150}, {150.1, 300, 200}}}};
  const std::string js = toJSON(res);
  // A Beta of zero writes no "beta" key, and a false ScaleAssumed writes no "scale_assumed" key.
  EXPECT_NE(js.find(R"("box":{"a":1.02,"b":-1.5,"edge_mm":2.25,"box_mm":[300,200,150],)"
                    R"("fit_mm":[[200,300,150],[150.1,300,200]]},"points":[[)"),
            std::string::npos)
      << js;
  CalibrationResult back;
  // DecodeJSON returns an error value, so a false result means the decode succeeded.
  ASSERT_FALSE(back.DecodeJSON(*json::Parse(js)));
  EXPECT_EQ(toJSON(back), js);
  EXPECT_EQ(back.Box, res.Box);

  BoxCorrection bc{.A = 1, .B = 0.5, .Edge = -1, .Beta = 12.5, .Box = {1, 2, 3}, .ScaleAssumed = true};
  json::Writer w;
  bc.WriteJSON(w);
  // Fit defaults to two all-zero triples, while the set Beta and ScaleAssumed now appear.
  EXPECT_EQ(*w.Finish(), R"({"a":1,"b":0.5,"edge_mm":-1,"beta":12.5,"box_mm":[1,2,3],"fit_mm":[[0,0,0],[0,0,0]],)"
                         R"("scale_assumed":true})");
  // A point with two coordinates, a box with four sizes, and a plane coefficient given as a string
  // are each rejected.
  EXPECT_TRUE(back.DecodeJSON(*json::Parse(R"({"points":[[1,2]]})")));
  EXPECT_TRUE(back.DecodeJSON(*json::Parse(R"({"box":{"box_mm":[1,2,3,4]}})")));
  EXPECT_TRUE(back.DecodeJSON(*json::Parse(R"({"plane_a":"x"})")));
}

TEST(Calibration, PointRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct {
    float x, y, z;
    bool valid;
  } cases[] = {{0, 0, 100, true},  {0, 0, 99.99f, false}, {0, 0, 0, false},  {nan, 0, 500, false},
               {0, inf, 500, false}, {0, 0, inf, false},    {-5e3f, 4e3f, 2e4f, true}};
  for (const auto& c : cases) EXPECT_EQ(pointValid(c.x, c.y, c.z), c.valid) << c.x << " " << c.y << " " << c.z;

  const std::vector<Point3> pts{{0, 0, 5}, {0, 0, 1}, {0, 0, 4}, {0, 0, 2}, {0, 0, 3}};
  // With no indices the median is 0. Otherwise it is element n/2 of the selected depths, sorted.
  EXPECT_EQ(medianAxisZ(pts, std::vector<int>{}), 0);
  EXPECT_EQ(medianAxisZ(pts, std::vector<int>{0, 1, 2, 3, 4}), 3);
  EXPECT_EQ(medianAxisZ(pts, std::vector<int>{0, 1, 2, 3}), 4);  // element n/2 of 1, 2, 4, 5

  // validPoints: the frame's rectangle row by row, a short cloud cut off.
  Cloud cloud(4 * 3);
  for (size_t i = 0; i < cloud.size(); ++i) cloud[i] = {float(i), 0, 200};
  cloud[5].Z = 0;
  // In a 4×3 picture, these fractions select columns 1–2 and rows 1–2, which are indices 5, 6, 9
  // and 10. Index 5 has depth 0, which leaves 6, 9 and 10.
  const auto inFrame = validPoints(cloud, 4, 3, ROI{0.25, 0.3, 0.75, 1});  // columns 1-2, rows 1-2
  ASSERT_EQ(inFrame.size(), 3u);
  EXPECT_EQ(inFrame[0].x, 6);
  EXPECT_EQ(inFrame[2].x, 10);
  // Only the first 7 pixels exist, and pixel 5 of them is invalid, which leaves 6.
  EXPECT_EQ(validPoints(std::span(cloud).first(7), 4, 3, ROI{}).size(), 6u);
}

// ---- The levelling aid

TEST(Level, FromRenderedTables) {
  struct Case {
    double tiltX, tiltY;
  } cases[] = {{0, 0}, {8, 0}, {0, -11}, {6, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tiltX << " " << c.tiltY);
    Scene s = table(c.tiltX, c.tiltY);
    s.camera = testing::Camera::Mode(640);
    const SceneRenderer r(s);
    const testing::Frame f = r.Render(0);
    auto lv = LevelFromCloud(f.cloud, f.width, f.height, ROI{});
    ASSERT_TRUE(lv.has_value()) << lv.error();
    const Plane truth = r.TablePlane();
    const auto& cam = s.camera;
    // RightDeg and DownDeg are the normal's lean along x and y, measured against the camera-facing
    // −z.
    EXPECT_NEAR(lv->RightDeg, std::atan2(truth.A, -truth.C) * kDegPerRad, 0.1);
    EXPECT_NEAR(lv->DownDeg, std::atan2(truth.B, -truth.C) * kDegPerRad, 0.1);
    EXPECT_NEAR(lv->TiltDeg, truth.TiltAngleDeg(), 0.1);
    // Focal lengths and the centre are fractions of the picture's width and height.
    EXPECT_NEAR(lv->Focal[0] * f.width, cam.fx, 0.005 * cam.fx);
    EXPECT_NEAR(lv->Focal[1] * f.height, cam.fy, 0.005 * cam.fy);
    EXPECT_NEAR(lv->Centre[0] * f.width, cam.cx, 0.005 * cam.cx);
    EXPECT_NEAR(lv->Centre[1] * f.height, cam.cy, 0.005 * cam.cy);
    EXPECT_NEAR(lv->DistanceMM, truth.D, 1);
    EXPECT_NEAR(lv->TablePct, 100, 0.01);
    // The foot of the perpendicular, projected by the renderer's camera.
    const auto [fc, fr] = cam.Project({-truth.A * truth.D, -truth.B * truth.D, -truth.C * truth.D});
    // The renderer projects to pixel centres, while the foot is measured from the pixel's edge,
    // hence the + 0.5.
    EXPECT_NEAR(lv->Foot[0] * f.width, fc + 0.5, 2);
    EXPECT_NEAR(lv->Foot[1] * f.height, fr + 0.5, 2);
    // Each Level carries fixed thresholds of 10° for a warning and 15° for the maximum. These
    // match the calibration's messages.
    EXPECT_EQ(lv->WarnDeg, 10);
    EXPECT_EQ(lv->MaxDeg, 15);
  }
}

TEST(Level, TableNotInView) {
  // A tilt of 80° with a negative distance keeps the plane's points in view while the plane itself
  // faces away from the camera.
  Scene behind = table(80);  // the plane meets the optical axis behind the camera
  behind.tableDistance = -1000;
  const testing::Frame level = SceneRenderer(table()).Render(0);
  const testing::Frame away = SceneRenderer(behind).Render(0);
  // Default-constructed points are all invalid.
  const Cloud none(level.cloud.size());
  // Far more than enough of the plane is in view: only its side is wrong.
  ASSERT_GT(validPoints(away.cloud, away.width, away.height, ROI{}).size(), 20000u);
  struct Case {
    const char* name;
    const Cloud& cloud;
    int w, h;
    ROI frame;
  } cases[] = {
      {"all invalid", none, level.width, level.height, ROI{}},
      {"299 samples", keepSpread(level, 299), level.width, level.height, ROI{}},
      {"small frame", level.cloud, level.width, level.height, ROI{0.5, 0.5, 0.55, 0.55}},
      {"plane behind the camera", away.cloud, away.width, away.height, ROI{}},
      {"cloud shorter than the picture", level.cloud, level.width, level.height + 1, ROI{}},
      {"no width", level.cloud, 0, level.height, ROI{}},
  };
  for (const auto& c : cases) {
    auto lv = LevelFromCloud(c.cloud, c.w, c.h, c.frame);
    ASSERT_FALSE(lv.has_value()) << c.name;
    EXPECT_EQ(lv.error(), ErrTableNotInView) << c.name;
  }
  EXPECT_EQ(ErrTableNotInView.Message(), "not enough of the table in view");
}

TEST(Level, JSON) {
  // WarnDeg and MaxDeg keep their defaults, yet they are still written.
  Level lv{.TiltDeg = 1.5, .RightDeg = -1, .DownDeg = 0.5, .Foot = {0.5, 0.25}, .Centre = {0.5, 0.5},
           .Focal = {0.9, 1.2}, .DistanceMM = 1000, .TablePct = 99.5};
  json::Writer w;
  lv.WriteJSON(w);
  EXPECT_EQ(*w.Finish(), R"({"tilt_deg":1.5,"right_deg":-1,"down_deg":0.5,"foot":[0.5,0.25],"centre":[0.5,0.5],)"
                         R"("focal":[0.9,1.2],"distance_mm":1000,"table_pct":99.5,"warn_deg":10,"max_deg":15})");
}

TEST(Pinhole, FitsTheRenderedCamera) {
  for (int mode : {640, 320}) {
    Scene s = table(7, 3);
    s.camera = testing::Camera::Mode(mode);
    const testing::Frame f = SceneRenderer(s).Render(0);
    // The fit uses the cloud alone, and the expected values come from the renderer's camera.
    const auto cam = fitPinhole(f.cloud, f.width, f.height);
    ASSERT_TRUE(cam.has_value());
    // Picture coordinates from the pixel's edge: half a pixel on from the renderer's centres.
    EXPECT_NEAR(cam->fx, s.camera.fx, 1e-3 * s.camera.fx) << mode;
    EXPECT_NEAR(cam->fy, s.camera.fy, 1e-3 * s.camera.fy) << mode;
    EXPECT_NEAR(cam->cx, s.camera.cx + 0.5, 0.05) << mode;
    EXPECT_NEAR(cam->cy, s.camera.cy + 0.5, 0.05) << mode;
    const Point3 p{100, -50, 900};
    const auto [c, r] = cam->Project(p);
    const auto [tc, tr] = s.camera.Project(p);
    EXPECT_NEAR(c, tc + 0.5, 0.1);
    EXPECT_NEAR(r, tr + 0.5, 0.1);
  }
  const testing::Frame f = SceneRenderer(table()).Render(0);
  // fitPinhole samples every third index. Of the 297 kept indices, which are multiples of 37, only
  // the multiples of 111 are sampled, and that is 99 of them, one short of the minimum.
  EXPECT_FALSE(fitPinhole(keepSpread(f, 99 * 3), f.width, f.height).has_value());  // every third pixel: 99 valid
  EXPECT_FALSE(fitPinhole(f.cloud, 0, 0).has_value());
}

// ---- RunCalibration

// The calibration's view of a camera over a rendered scene, on a manual clock.
class SceneSensor : public CalibrationSensor {
 public:
  // Renders with the scene's camera and reads its time from the shared manual clock, which the
  // test also advances.
  SceneSensor(Scene s, ManualClock& clock) : renderer_(std::move(s)), clock_(clock) {}

  Result<CapturedFrame> CaptureFrame() override {
    // The time of each capture is recorded, the failed ones included.
    frameTimes.push_back(clock_.Now());
    if (failFrames) return Fail(Error::New("no frame yet"));
    return toCaptured(renderer_.Next());
  }
  Result<CapturedFrame> CaptureAveraged(int n) override {
    averagedAt = clock_.Now();
    averagedCount = n;
    if (averageErr) return Fail(averageErr);
    CapturedFrame out = toCaptured(renderer_.Next());
    // The depths are summed in 32 bits, because 10 depths of around 1200 mm would overflow the
    // 16-bit range.
    std::vector<uint32_t> sum(out.Depth.begin(), out.Depth.end());
    for (int k = 1; k < n; ++k) {
      const testing::Frame f = renderer_.Next();
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += f.depth[i];
    }
    // Adding n/2 before dividing rounds to the nearest millimetre.
    for (size_t i = 0; i < sum.size(); ++i) out.Depth[i] = static_cast<uint16_t>((sum[i] + n / 2) / n);
    return out;
  }
  Result<Cloud> DepthToPointCloud(const CapturedFrame& f) override {
    if (cloudErr) return Fail(cloudErr);
    const auto& cam = renderer_.scene().camera;
    Cloud out(f.Depth.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // A zero depth leaves the point default, which is invalid.
      if (f.Depth[i] == 0) continue;
      const float z = f.Depth[i];
      const int c = static_cast<int>(i % f.Width), r = static_cast<int>(i / f.Width);
      // Back-projection uses the renderer's camera and pixel index, without the half-pixel shift,
      // so it inverts the renderer exactly.
      out[i] = {static_cast<float>((c - cam.cx) / cam.fx) * z, static_cast<float>((r - cam.cy) / cam.fy) * z, z};
    }
    return out;
  }

  std::vector<SysTime> frameTimes;
  SysTime averagedAt{};
  int averagedCount = 0;
  bool failFrames = false;
  // A default Error counts as no error. Setting one makes the matching call fail with it.
  Error averageErr, cloudErr;

 private:
  // The frame's depth, infrared image and size are copied in that order.
  static CapturedFrame toCaptured(const testing::Frame& f) { return {f.depth, f.infrared, f.width, f.height}; }
  SceneRenderer renderer_;
  ManualClock& clock_;
};

// Runs the calibration on its own thread and moves the clock whenever it sleeps.
Result<std::shared_ptr<const CalibrationResult>> runOnClock(SceneSensor& sensor, ManualClock& clock, Logged& log,
                                                            const ROI& measuring = {}, const ROI& reference = {}) {
  // RunCalibration blocks in clock sleeps, so it runs on its own thread while this thread drives
  // the clock.
  auto done = std::async(std::launch::async, [&] {
    return RunCalibration(sensor, clock, log.fn(), measuring, reference);
  });
  for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    // The clock advances 100 ms only when BlockUntil returns true within 200 ms. With at most 100
    // rounds, a stuck run cannot hang the test.
    if (clock.BlockUntil(1, std::chrono::milliseconds(200))) clock.Advance(std::chrono::milliseconds(100));
  }
  // The thread is joined with 30 s to spare, and if it has not finished in that time the test
  // fails.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return done.get();
}

TEST(RunCalibration, SettlesSkipsAveragesAndCalibrates) {
  ManualClock clock;
  const SysTime start = clock.Now();
  Scene s = table(12);
  s.artefacts.noiseSigma = 3;
  SceneSensor sensor(s, clock);
  // Every single-frame capture fails, yet the run goes on.
  sensor.failFrames = true;  // a stale frame's failure is of no interest
  Logged log;
  auto res = runOnClock(sensor, clock, log, ROI{0.1, 0.1, 0.9, 0.9});
  ASSERT_TRUE(res.has_value()) << res.error();

  ASSERT_EQ(sensor.frameTimes.size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    // A 2 s settle, after which 15 frames are read 100 ms apart.
    EXPECT_EQ(sensor.frameTimes[i] - start, std::chrono::milliseconds(2000 + 100 * i)) << i;
  }
  // 2000 + 15 × 100 = 3500 ms, the time of the single averaged capture of 10 frames.
  EXPECT_EQ(sensor.averagedAt - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(sensor.averagedCount, 10);
  const std::vector<std::string> head(log.lines.begin(), log.lines.begin() + 5);
  // 0.1–0.9 of 320×240 px covers columns 32–287 and rows 24–215.
  EXPECT_EQ(head, (std::vector<std::string>{"Starting calibration...", "Waiting for sensor to settle (2s)...",
                                            "Skipping stale frames...", "Capturing averaged frames...",
                                            "Measuring frame: x 32–287, y 24–215 of 320×240 px"}));
  const CalibrationResult& cal = **res;
  EXPECT_EQ(cal.Status, "warning");
  // The tilt is 12°, which lies in the warning band between 10° and 15°.
  EXPECT_EQ(cal.TiltAngleDeg, 12);
  EXPECT_NEAR(cal.TableDistanceMM, 1200, 0.5);
  EXPECT_EQ(cal.ROI, (ROI{0.1, 0.1, 0.9, 0.9}));
}

TEST(RunCalibration, Errors) {
  const Error cameraGone = Error::New("camera gone");
  {
    ManualClock clock;
    SceneSensor sensor(table(), clock);
    sensor.averageErr = cameraGone;
    Logged log;
    auto res = runOnClock(sensor, clock, log);
    ASSERT_FALSE(res.has_value());
    // The capture error is passed on unchanged.
    EXPECT_EQ(res.error(), cameraGone);  // unchanged
  }
  {
    ManualClock clock;
    SceneSensor sensor(table(), clock);
    sensor.cloudErr = cameraGone;
    Logged log;
    auto res = runOnClock(sensor, clock, log);
    ASSERT_FALSE(res.has_value());
    // A point-cloud error is wrapped with a prefix, and Is still matches the original error.
    EXPECT_EQ(res.error().Message(), "point cloud failed: camera gone");
    EXPECT_TRUE(Is(res.error(), cameraGone));
  }
}

}  // namespace
}  // namespace zenu::dimension
