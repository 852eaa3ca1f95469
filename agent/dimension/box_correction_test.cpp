/*
 * Checks the box correction three ways: its formulas and limits on fixed numbers, the fit on
 * synthetic measurements made by running the correction backwards, and a full run on rendered
 * depth clouds. The synthetic helpers build raw MeasurementResult records, so the fit is exercised
 * without a camera. The rendered test calibrates an empty scene, measures a carton in two poses,
 * fits, attaches the fit to a copy of the calibration and measures again.
 */
#include "agent/dimension/box_correction.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/dimension/measure.h"
#include "testing/scene/scene.h"

namespace zenu::dimension {
namespace {

using testing::Box;
using testing::Scene;
using testing::SceneRenderer;

// A raw measurement of a carton's top: sides, top height and depth.
MeasurementResult pose(double w, double l, double top, double z) {
  // Status "ok", a top rectangle and a nonzero zTop make a usable pose; the refusal cases below
  // break one of them at a time.
  MeasurementResult m;
  m.Status = "ok";
  m.Message = "measured";
  m.hasRect = true;
  m.sideW = w;
  m.sideL = l;
  m.topMM = top;
  m.zTop = z;
  return m;
}

// What a camera that the correction c describes would measure for a face of
// t1 × t2 standing h above a table at the given distance.
MeasurementResult seen(const BoxCorrection& c, double t1, double t2, double h, double table = 1000) {
  // z is the top's depth: a table 1000 mm away and a face 150 mm high give z = 850.
  const double z = table - h;
  // raw inverts side(): solving t = s·(1/A + Beta/z) + Edge for s, so side(raw(t), z) returns t.
  const auto raw = [&](double t) { return (t - c.Edge) / (1 / c.A + c.Beta / z); };
  // The height inverts height() as A·h + B, e.g. 1.05 × 150 + 3 = 160.5 for the truth used below.
  return pose(raw(t2), raw(t1), c.A * h + c.B, z);  // sides given in either order
}

TEST(BoxCorrection, SideHeightAndCheck) {
  BoxCorrection c{.A = 1.25, .B = 2, .Edge = -1};
  // With Beta 0 the depth has no effect: 250 / 1.25 − 1 = 199 at every z, including 0.
  for (double z : {0.0, 500.0, 2000.0}) EXPECT_DOUBLE_EQ(c.side(250, z), 250 / 1.25 - 1);
  // (127 − 2) / 1.25 = 100.
  EXPECT_DOUBLE_EQ(c.height(127), 100);
  c.Beta = 10;
  // The distance term adds 10 × 250 / 1000 = 2.5 mm, giving 201.5.
  EXPECT_DOUBLE_EQ(c.side(250, 1000), 250 / 1.25 + 10 * 250 / 1000.0 - 1);
  // At z = 0 the distance term is dropped rather than divided by zero.
  EXPECT_DOUBLE_EQ(c.side(250, 0), 250 / 1.25 - 1);

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    BoxCorrection c;
    bool ok;
  };
  // The limits are strict: A of exactly 0.8 or 1.2, Edge of ±25 and Beta of 100 are refused, and a
  // NaN or infinity fails even in B, which has no range of its own.
  const Case cases[] = {
      {{.A = 1}, true},
      {{.A = 1.19, .B = -40, .Edge = 24.9, .Beta = -99.9}, true},
      {{.A = 0}, false},
      {{.A = 0.8}, false},
      {{.A = 1.2}, false},
      {{.A = nan}, false},
      {{.A = 1, .B = inf}, false},
      {{.A = 1, .Edge = 25}, false},
      {{.A = 1, .Edge = -25}, false},
      {{.A = 1, .Beta = 100}, false},
      {{.A = 1, .Beta = nan}, false},
      {{.A = 1, .Edge = -inf}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.c.A << " " << k.c.B << " " << k.c.Edge << " " << k.c.Beta);
    // An empty Error converts to false, so !Check() is true exactly when the correction is
    // accepted.
    EXPECT_EQ(!k.c.Check(), k.ok);
  }
}

TEST(BoxCorrection, RecoversTheCorrectionFromTwoPoses) {
  const BoxCorrection truth{.A = 1.05, .B = 3, .Edge = -4, .Beta = 10};
  const std::array<double, 3> box{300, 200, 150};
  // The carton lies on its 300 × 200 face (height 150), then on its 300 × 150 face (height 200),
  // so the two heights differ and both A and B can be read.
  const MeasurementResult flat = seen(truth, 200, 300, 150);
  const MeasurementResult onSide = seen(truth, 150, 300, 200);
  const auto c = FitBoxCorrection(&flat, &onSide, box);
  ASSERT_TRUE(c.has_value()) << c.error().String();
  EXPECT_NEAR(c->A, 1.05, 1e-9);
  EXPECT_NEAR(c->B, 3, 1e-9);
  EXPECT_NEAR(c->Beta, 10, 1e-6);
  EXPECT_NEAR(c->Edge, -4, 1e-6);
  EXPECT_FALSE(c->ScaleAssumed);
  EXPECT_EQ(c->Box, box);
  using T = std::array<double, 3>;
  // Fit holds each pose measured again with the fitted correction, as width, length, height
  // matched to the entered sides, even though seen() hands the sides over swapped.
  EXPECT_EQ(c->Fit[0], (T{200, 300, 150}));
  EXPECT_EQ(c->Fit[1], (T{150, 300, 200}));

  // Perfect data: nothing to correct.
  const BoxCorrection none{.A = 1};
  const MeasurementResult p1 = seen(none, 200, 300, 150), p2 = seen(none, 150, 300, 200);
  const auto id = FitBoxCorrection(&p1, &p2, box);
  ASSERT_TRUE(id.has_value()) << id.error().String();
  EXPECT_NEAR(id->A, 1, 1e-12);
  EXPECT_NEAR(id->B, 0, 1e-9);
  EXPECT_NEAR(id->Edge, 0, 1e-9);
  EXPECT_NEAR(id->Beta, 0, 1e-9);

  // The same face twice: no scale can be read, only the offset.
  const MeasurementResult again1 = pose(200, 300, 152, 850), again2 = pose(300, 200, 154, 850);
  const auto same = FitBoxCorrection(&again1, &again2, box);
  ASSERT_TRUE(same.has_value()) << same.error().String();
  EXPECT_TRUE(same->ScaleAssumed);
  EXPECT_EQ(same->A, 1);
  EXPECT_NEAR(same->B, 3, 1e-12);
  EXPECT_EQ(same->Fit[0][2], 149);
  EXPECT_EQ(same->Fit[1][2], 151);
}

TEST(BoxCorrection, Refusals) {
  const std::array<double, 3> box{300, 200, 150};
  // Plausible flat and on-side poses of the 300 × 200 × 150 carton; each case below changes one
  // input from these.
  const MeasurementResult flat = pose(200, 300, 150, 850), onSide = pose(150, 300, 200, 800);
  MeasurementResult failed;
  failed.Status = "error";
  failed.Message = "Could not find the top of the object";
  MeasurementResult noTop = flat;
  noTop.hasRect = false;
  MeasurementResult noDepth = flat;
  noDepth.zTop = 0;
  // Height 175 against 150 is a rise of 25 mm where the carton's faces differ by 50 mm: a scale of
  // 0.5.
  const MeasurementResult halfScale = pose(150, 300, 175, 800);
  // The flat face again, at 160 instead of 150: two offsets, 0 and 10 mm, for one face.
  const MeasurementResult offTwice = pose(200, 300, 160, 850);
  // Every side 40 mm short of 200, 300 and 150, 300 with exact heights: a per-side constant of 40
  // mm, beyond the 25 mm that Check() allows.
  const MeasurementResult short40a = pose(160, 260, 150, 850), short40b = pose(110, 260, 200, 800);
  // Square 250 × 250 tops at one depth, so all four side samples are equal.
  const MeasurementResult same1 = pose(250, 250, 150, 850), same2 = pose(250, 250, 200, 850);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    const MeasurementResult* p1;
    const MeasurementResult* p2;
    std::array<double, 3> box;
    std::string text;  // the refusal, or its beginning when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"a side too short", &flat, &onSide, {40, 300, 200}, "box size 40 × 300 × 200 mm: each side must be 50–2000 mm"},
      {"a side too long", &flat, &onSide, {2001, 300, 200}, "box size 2001 × 300 × 200 mm: each side must be 50–2000 mm"},
      {"a side not a number", &flat, &onSide, {nan, 300, 200}, "box size NaN × 300 × 200 mm: each side must be 50–2000 mm"},
      {"pose 2 missing", &flat, nullptr, box, "pose 2 was not measured: no measurement"},
      {"pose 1 failed", &failed, &onSide, box, "pose 1 was not measured: Could not find the top of the object"},
      {"pose 1 without a top", &noTop, &onSide, box, "pose 1 was not measured: measured"},
      {"pose 2 without depth", &flat, &noDepth, box, "pose 2 was not measured: measured"},
      {"scale 0.5", &flat, &halfScale, box,
       "heights don't fit the box (scale 0.500): check the size entered and that the box lies flat"},
      {"same face, offsets apart", &flat, &offTwice, box,
       "the two poses' heights are off by 0.0 and 10.0 mm: check the size entered and that the box lies flat"},
      {"every side 40 mm short", &short40a, &short40b, box,
       "widths and lengths don't fit the box (40.0 mm per side, distance +0.0 mm): check the size entered"},
      {"four equal samples", &same1, &same2, box, "widths and lengths don't fit the box (…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = FitBoxCorrection(c.p1, c.p2, c.box);
    ASSERT_FALSE(r.has_value());
    const std::string got = r.error().String();
    // The ellipsis takes three bytes in UTF-8, hence size() − 3; rfind(prefix, 0) == 0 tests that
    // the refusal starts with the prefix.
    if (c.text.ends_with("…")) {
      EXPECT_EQ(got.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
}

// Measures a carton for real in two poses, fits, and measures it and other
// boxes again with the correction attached to a copy of the calibration. The
// tilted table's top sits 1.3 mm below the calibrated plane where the boxes
// stand (the local ground the measurement takes off): the correction must be
// fitted on the height it is applied to, or that offset is counted twice and
// every box reads 1.3 mm high.
TEST(BoxCorrection, EndToEndOnRenderedCarton) {
  struct Case {
    const char* name;
    double tiltX, tiltY;
    double lowerMM;  // the table under the boxes, below the calibrated one
    Box poses[2];
    std::vector<Box> others;
  };
  const Case cases[] = {
      {"level",
       0,
       0,
       0,
       {Box{.length = 300, .width = 200, .height = 150, .yawDeg = 17},
        Box{.length = 300, .width = 150, .height = 200, .a = 30, .yawDeg = 40}},
       {}},
      {"tilted",
       4,
       -3,
       1.3,
       {Box{.length = 300, .width = 200, .height = 150, .yawDeg = 10},
        Box{.length = 300, .width = 150, .height = 200, .yawDeg = 10}},
       {Box{.length = 300, .width = 200, .height = 150, .yawDeg = 17},
        Box{.length = 250, .width = 180, .height = 120, .a = -60, .b = 40, .yawDeg = 30},
        Box{.length = 400, .width = 300, .height = 100, .a = 50, .b = -30, .yawDeg = 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.camera = testing::Camera::Mode(640);
    s.tableDistance = 1000;
    s.tiltXDeg = c.tiltX;
    s.tiltYDeg = c.tiltY;
    // The calibration reads the scene as set; only the measuring renders below move the table by
    // lowerMM.
    const CalibrationResult cal = calibrateCloud(SceneRenderer(s).Render(0).cloud, 640, 480, nullptr, ROI{});
    ASSERT_EQ(cal.Status, "ok") << cal.Message;
    const auto measure = [&](const Box& b, const CalibrationResult& with) {
      Scene one = s;
      // Adding lowerMM puts the table farther from the camera than the calibrated plane.
      one.tableDistance += c.lowerMM;
      one.boxes = {b};
      const auto cloud = SceneRenderer(one).Render(0).cloud;
      return measureCloudIR(cloud, {}, 640, 480, &with, nullptr);
    };
    const MeasurementResult m1 = measure(c.poses[0], cal), m2 = measure(c.poses[1], cal);
    ASSERT_EQ(m1.Status, "ok") << m1.Message;
    ASSERT_EQ(m2.Status, "ok") << m2.Message;
    // The entered sides are the first carton's, so both poses of every case must stay 300 × 200 ×
    // 150.
    const auto fit = FitBoxCorrection(&m1, &m2, {300, 200, 150});
    ASSERT_TRUE(fit.has_value()) << fit.error().String();
    // The correction goes on a copy; cal itself is not changed.
    CalibrationResult corrected = cal;
    corrected.Box = *fit;
    std::vector<Box> boxes(std::begin(c.poses), std::end(c.poses));
    boxes.insert(boxes.end(), c.others.begin(), c.others.end());
    for (const Box& b : boxes) {
      SCOPED_TRACE(::testing::Message() << b.length << " x " << b.width << " x " << b.height << " turned " << b.yawDeg);
      const MeasurementResult r = measure(b, corrected);
      ASSERT_EQ(r.Status, "ok") << r.Message;
      // Sides must come within 1.5 mm and heights within 0.5 mm, tighter than the 1.3 mm that
      // counting the offset twice would add.
      EXPECT_NEAR(r.WidthMM, b.width, 1.5);
      EXPECT_NEAR(r.LengthMM, b.length, 1.5);
      EXPECT_NEAR(r.HeightMM, b.height, 0.5) << r.Detail;
    }
  }
}

}  // namespace
}  // namespace zenu::dimension
