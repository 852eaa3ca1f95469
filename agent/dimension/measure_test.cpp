#include "agent/dimension/measure.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/dimension/errors.h"
#include "base/json_value.h"
#include "testing/scene/scene.h"

namespace zenu::dimension {
namespace {

using testing::Box;
using testing::Scene;
using testing::SceneRenderer;
using Cloud = std::vector<dorix::DXPointCloudData>;

struct Logged {
  std::vector<std::string> lines;
  LogFunc fn() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

Scene table(int width = 320, double distance = 1000, double tilt = 0) {
  Scene s;
  s.camera = testing::Camera::Mode(width);
  s.tableDistance = distance;
  s.tiltXDeg = tilt;
  return s;
}

// The mean of the frames' points, pixel by pixel, over the frames that
// returned depth there.
Cloud meanCloud(const SceneRenderer& r, int frames) {
  Cloud sum;
  std::vector<int> count;
  for (int k = 0; k < frames; ++k) {
    const testing::Frame f = r.Render(static_cast<uint64_t>(k));
    if (sum.empty()) {
      sum.assign(f.cloud.size(), {});
      count.assign(f.cloud.size(), 0);
    }
    for (size_t i = 0; i < f.cloud.size(); ++i) {
      if (f.cloud[i].Z <= 0) continue;
      sum[i].X += f.cloud[i].X;
      sum[i].Y += f.cloud[i].Y;
      sum[i].Z += f.cloud[i].Z;
      ++count[i];
    }
  }
  for (size_t i = 0; i < sum.size(); ++i) {
    if (count[i] == 0) continue;
    sum[i].X /= static_cast<float>(count[i]);
    sum[i].Y /= static_cast<float>(count[i]);
    sum[i].Z /= static_cast<float>(count[i]);
  }
  return sum;
}

Cloud cloudOf(const Scene& s) {
  const SceneRenderer r(s);
  return s.artefacts.noiseSigma > 0 ? meanCloud(r, 5) : r.Render(0).cloud;
}

CalibrationResult calibrate(Scene s) {
  s.boxes.clear();
  const Cloud c = cloudOf(s);
  CalibrationResult cal = calibrateCloud(c, s.camera.width, s.camera.height, nullptr, ROI{});
  EXPECT_NE(cal.Status, "error") << cal.Message;
  return cal;
}

MeasurementResult measureScene(const Scene& s, const CalibrationResult& cal, Logged* log = nullptr) {
  const Cloud c = cloudOf(s);
  return measureCloudIR(c, {}, s.camera.width, s.camera.height, &cal, log ? log->fn() : LogFunc{});
}

std::string toJSON(const MeasurementResult& r) {
  json::Writer w;
  r.WriteJSON(w);
  auto out = w.Finish();
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().String());
  return out ? *out : "";
}

TEST(Measure, AccuracyOnRenderedCartons) {
  struct Case {
    double length, width, height;
    double distance, tilt, yaw, sigma;
    double sideTol, heightTol;
  };
  // Edges along the pixel grid carry no sub-pixel information: at yaw 0 the
  // sides are good to about one pixel pitch (1.5 mm at 1 m, 2 mm at 1.3 m).
  const Case cases[] = {
      {300, 200, 150, 1000, 0, 0, 0, 1.6, 0.5},
      {300, 200, 150, 1000, 0, 17, 0, 1.0, 0.5},
      {300, 200, 150, 1000, 0, 0, 2, 3, 3},
      {300, 200, 150, 1000, 0, 17, 2, 3, 3},
      {300, 200, 150, 1000, 8, 17, 0, 1.0, 0.5},
      {300, 200, 150, 1300, 8, 45, 0, 1.0, 0.5},
      {300, 200, 150, 1300, 0, 0, 0, 2.0, 0.5},
      {100, 100, 40, 1000, 0, 45, 0, 1.0, 0.5},
      {100, 100, 40, 1000, 8, 17, 0, 1.0, 0.5},
      {100, 100, 40, 1300, 8, 17, 2, 3, 3},
      {600, 400, 300, 1000, 0, 0, 0, 1.6, 0.5},
      {600, 400, 300, 1300, 0, 17, 0, 1.0, 0.5},
      {600, 400, 300, 1300, 0, 45, 0, 1.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << "x" << c.width << "x" << c.height << " at " << c.distance
                                      << " tilt " << c.tilt << " yaw " << c.yaw << " sigma " << c.sigma);
    Scene s = table(640, c.distance, c.tilt);
    s.artefacts.noiseSigma = c.sigma;
    s.boxes.push_back(
        Box{.length = c.length, .width = c.width, .height = c.height, .a = 15, .b = -10, .yawDeg = c.yaw});
    const CalibrationResult cal = calibrate(s);
    const MeasurementResult r = measureScene(s, cal);
    ASSERT_EQ(r.Status, "ok") << r.Message;
    EXPECT_NEAR(r.WidthMM, c.width, c.sideTol) << r.Detail;
    EXPECT_NEAR(r.LengthMM, c.length, c.sideTol) << r.Detail;
    EXPECT_NEAR(r.HeightMM, c.height, c.heightTol) << r.Detail;
    EXPECT_TRUE(r.hasRect);
    EXPECT_EQ(r.Detail.rfind("edges ", 0), 0u) << r.Detail;
    EXPECT_EQ(r.blobs, 1);
    // The centre halfway up the box, above the footprint's centre.
    const SceneRenderer rr(s);
    const Point3 mid = rr.TablePoint(15, -10, c.height / 2);
    EXPECT_NEAR(r.BoxCenterX, mid.x, 3);
    EXPECT_NEAR(r.BoxCenterY, mid.y, 3);
    EXPECT_NEAR(r.BoxCenterZ, mid.z, 3);
    if (c.tilt == 0 && c.length != c.width) {
      // The longer side's direction, as a line (either way along it).
      EXPECT_NEAR(std::remainder(r.BoxAngle - c.yaw, 180.0), 0, 1.5) << r.BoxAngle;
    }
  }
}

// With depth noise, repeated measurements (each on the mean of 5 frames)
// stay close to the truth and to each other.
TEST(Measure, NoisySpreadOverSeeds) {
  Scene s = table(320);
  s.artefacts.noiseSigma = 2;
  const CalibrationResult cal = calibrate(s);
  s.boxes.push_back(Box{.length = 300, .width = 200, .height = 150, .yawDeg = 17});
  std::array<double, 3> lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    s.seed = seed;
    const MeasurementResult r = measureScene(s, cal);
    ASSERT_EQ(r.Status, "ok") << r.Message;
    const std::array<double, 3> got{r.WidthMM, r.LengthMM, r.HeightMM}, want{200, 300, 150};
    for (size_t k = 0; k < 3; ++k) {
      // One pixel pitch (3.4 mm at 1 m in this mode) on top of the noise.
      EXPECT_NEAR(got[k], want[k], 4) << seed << " " << r.Detail;
      lo[k] = std::min(lo[k], got[k]);
      hi[k] = std::max(hi[k], got[k]);
    }
  }
  for (size_t k = 0; k < 3; ++k) EXPECT_LE(hi[k] - lo[k], 3) << k;
}

// Blanks what every depth image leaves blank at its top, and optionally the
// corners the point-cloud crop empties (a triangle of the given size).
Cloud withBlankEdges(Cloud c, int width, int corner) {
  const int height = static_cast<int>(c.size()) / width;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool cornered = corner > 0 && (x + y < corner || (width - 1 - x) + y < corner ||
                                           x + (height - 1 - y) < corner ||
                                           (width - 1 - x) + (height - 1 - y) < corner);
      if (y < 2 || cornered) c[static_cast<size_t>(x + width * y)] = {};
    }
  }
  return c;
}

TEST(Measure, OutcomeTable) {
  const Scene base = table(320);
  const CalibrationResult cal = calibrate(base);
  CalibrationResult framed = cal;
  framed.ROI = ROI{0.25, 0.25, 0.75, 0.75};
  CalibrationResult raised = cal;
  raised.TableDistanceMM += 5;
  // A correction that would turn every size into Inf is not applied.
  CalibrationResult broken = cal;
  broken.Box = BoxCorrection{.A = 0, .B = 3};

  struct Case {
    std::string name;
    std::vector<Box> boxes;
    const CalibrationResult* cal;
    int corner = 0;  // blank the top rows and corner triangles of this size
    std::string code;
    std::string message;  // empty: not checked
    bool boxPoints = false, rect = false;
    std::array<double, 3> size{};  // for "ok"
  };
  const Box carton{.length = 300, .width = 200, .height = 150};
  Box atSide = carton;
  atSide.a = 480;  // the view is about ±554 mm wide at 1 m
  Box atTop = carton;
  atTop.b = -330;  // runs into rows 0 and 1 only
  // Its top's corner at pixel (10, 10): inside the emptied corner, clear of
  // the picture's edge.
  Box inCorner{.length = 200, .width = 200, .height = 150, .a = -342, .b = -224};
  Box inFrame = carton;
  inFrame.a = 150;  // the frame spans ±277 mm across
  const std::vector<Case> cases = {
      {"empty table", {}, &cal, 0, "no_object", text::NoObject()},
      {"off the side", {atSide}, &cal, 0, "out_of_view", std::string(text::OutOfView), true},
      {"off the top", {atTop}, &cal, 2, "out_of_view", std::string(text::OutOfView), true},
      {"into a corner", {inCorner}, &cal, 60, "out_of_view", std::string(text::OutOfView), true},
      {"off the measuring frame", {inFrame}, &framed, 0, "out_of_view", std::string(text::OutOfFrame), true},
      {"30 x 30 x 40", {Box{.length = 30, .width = 30, .height = 40}}, &cal, 0, "too_small", "", true, true},
      {"100 x 100 x 40", {Box{.length = 100, .width = 100, .height = 40}}, &cal, 0, "", "", true, true,
       {100, 100, 40}},
      {"20 mm high", {Box{.length = 200, .width = 150, .height = 20}}, &cal, 0, "no_object", text::NoObject()},
      {"glossy top", {Box{.length = 300, .width = 200, .height = 150, .glossyRim = 15}}, &cal, 0, "unreadable_top",
       "", true},
      {"not calibrated", {carton}, nullptr, 0, "not_calibrated", std::string(text::PleaseCalibrate)},
      {"small near, large far",
       {Box{.length = 30, .width = 30, .height = 40}, Box{.length = 300, .width = 200, .height = 150, .a = -250}},
       &cal, 0, "", "", true, true, {200, 300, 150}},
      {"table distance 5 mm higher", {carton}, &raised, 0, "", "", true, true, {200, 300, 155}},
      {"correction failing its check", {carton}, &broken, 0, "", "", true, true, {200, 300, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = base;
    s.boxes = c.boxes;
    Cloud cloud = SceneRenderer(s).Render(0).cloud;
    if (c.corner) cloud = withBlankEdges(std::move(cloud), s.camera.width, c.corner);
    Logged log;
    const MeasurementResult r = measureCloudIR(cloud, {}, s.camera.width, s.camera.height, c.cal, log.fn());
    const std::string js = toJSON(r);
    if (c.code.empty()) {
      ASSERT_EQ(r.Status, "ok") << r.Message;
      // One pixel pitch (3.4 mm at 1 m in this mode) along the pixel grid.
      EXPECT_NEAR(r.WidthMM, c.size[0], 3.5) << r.Detail;
      EXPECT_NEAR(r.LengthMM, c.size[1], 3.5) << r.Detail;
      EXPECT_NEAR(r.HeightMM, c.size[2], 0.5) << r.Detail;
      EXPECT_EQ(r.ErrorCode, "");
      EXPECT_EQ(js.find("error_code"), std::string::npos);
      EXPECT_EQ(r.Message, fmt::format("{:.1f} x {:.1f} x {:.1f} mm", r.WidthMM, r.LengthMM, r.HeightMM));
      EXPECT_EQ(log.lines.back(), fmt::format("Result: W={:.1f} L={:.1f} H={:.1f} mm", r.WidthMM, r.LengthMM,
                                              r.HeightMM));
    } else {
      EXPECT_EQ(r.Status, "error");
      EXPECT_EQ(r.ErrorCode, c.code) << r.Message;
      if (!c.message.empty()) {
        EXPECT_EQ(r.Message, c.message);
      }
      EXPECT_EQ(r.WidthMM, 0);
      EXPECT_EQ(r.HeightMM, 0);
      EXPECT_NE(js.find("\"error_code\":\"" + c.code + "\""), std::string::npos);
      if (c.cal) {
        EXPECT_EQ(log.lines.back(), "Not measured: " + r.Message);
      }
    }
    EXPECT_EQ(r.BoxPoints.has_value(), c.boxPoints);
    EXPECT_EQ(r.hasRect, c.rect);
    EXPECT_EQ(r.TopPoints.has_value(), c.rect);
    EXPECT_EQ(r.AllPoints.has_value(), c.cal != nullptr);
    if (c.rect) {
      EXPECT_NE(r.BoxCenterZ, 0);
    }
  }
}

TEST(Measure, TextsAndJSONForm) {
  Scene s = table(320);
  const CalibrationResult cal = calibrate(s);
  s.boxes.push_back(Box{.length = 30, .width = 30, .height = 40});
  Logged log;
  MeasurementResult r = measureScene(s, cal, &log);
  ASSERT_EQ(r.ErrorCode, "too_small");
  EXPECT_EQ(r.Message.rfind("Object too small to measure: ", 0), 0u) << r.Message;
  ASSERT_GE(log.lines.size(), 5u);
  // The table points are counted before thinning.
  const std::string& first = log.lines[0];
  ASSERT_EQ(first.rfind("Table pts: ", 0), 0u) << first;
  ASSERT_TRUE(first.ends_with(", object blobs: 1")) << first;
  const size_t n = std::stoul(first.substr(11)), k = (n + 19999) / 20000;
  EXPECT_GT(n, 20000u);
  EXPECT_EQ(r.TablePoints->size(), (n + k - 1) / k);
  EXPECT_EQ(log.lines[1].rfind("Box top: ~", 0), 0u) << log.lines[1];
  EXPECT_EQ(log.lines[2].rfind("Top rect ", 0), 0u) << log.lines[2];
  EXPECT_EQ(log.lines[3], r.Detail);
  EXPECT_NE(r.Detail.find(" above the local table ("), std::string::npos) << r.Detail;

  // Keys in field order; never-filled lists null; ir_image in base64.
  r.IRImage = std::vector<uint8_t>{0, 1, 2, 255};
  r.IRWidth = 2;
  r.IRHeight = 2;
  r.AllPoints = PointList{{1, 2, 3}};
  r.TablePoints.reset();
  r.BoxPoints = PointList{};
  r.TopPoints.reset();
  r.Detail.clear();
  const std::string js = toJSON(r);
  const std::string want =
      "{\"width_mm\":0,\"length_mm\":0,\"height_mm\":0,\"all_points\":[[1,2,3]],\"table_points\":null,"
      "\"box_points\":[],\"top_points\":null,\"ir_image\":\"AAEC/w==\",\"ir_width\":2,\"ir_height\":2,";
  EXPECT_EQ(js.substr(0, want.size()), want);
  ASSERT_TRUE(json::Parse(js).has_value());
  std::vector<std::string> keys;
  for (size_t at = 0; (at = js.find("\":", at)) != std::string::npos; ++at) {
    const size_t open = js.rfind('"', at - 1);
    keys.push_back(js.substr(open + 1, at - open - 1));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"width_mm", "length_mm", "height_mm", "all_points", "table_points",
                                            "box_points", "top_points", "ir_image", "ir_width", "ir_height",
                                            "box_center_x", "box_center_y", "box_center_z", "box_angle", "status",
                                            "message", "error_code"}));
}

TEST(Measure, UnreadableShareAndPitch) {
  const int W = 20;
  std::vector<uint8_t> valid(W * 20, 1);
  // A 10 × 10 square whose middle 6 × 6 gave no depth: its outline comes
  // from the ring that did.
  std::vector<int> ring;
  for (int y = 5; y < 15; ++y) {
    for (int x = 5; x < 15; ++x) {
      if (x >= 7 && x < 13 && y >= 7 && y < 13) {
        valid[static_cast<size_t>(x + W * y)] = 0;
      } else {
        ring.push_back(x + W * y);
      }
    }
  }
  EXPECT_NEAR(unreadableShare(ring, valid, W), 36.0 / 100, 0.05);
  // One row or one column has no outline: nothing is judged unreadable,
  // whatever the picture's corner holds.
  valid[0] = 0;
  EXPECT_EQ(unreadableShare(std::vector<int>{3 * W + 4, 3 * W + 5, 3 * W + 6}, valid, W), 0);
  EXPECT_EQ(unreadableShare(std::vector<int>{W + 4, 2 * W + 4, 3 * W + 4}, valid, W), 0);
  EXPECT_EQ(unreadableShare(std::vector<int>{}, valid, W), 0);

  // Neighbours 2 mm apart at 1 m; without neighbours the 58° camera's pitch.
  std::vector<Point3> pts(W * 2);
  for (int x = 0; x < W; ++x) pts[static_cast<size_t>(x)] = {2.0 * x, 0, 1000};
  EXPECT_NEAR(pixelPitch(pts, std::vector<int>{1, 2, 3, 5}, W), 2, 1e-9);
  EXPECT_NEAR(pixelPitch(pts, std::vector<int>{1, 3, 5}, W), std::tan(29 * std::numbers::pi / 180) * 2 * 1000 / W,
              1e-9);
  // The last column's right neighbour is the next row's first pixel, not a pair.
  pts[static_cast<size_t>(W)] = {0, 0, 1000};
  EXPECT_NEAR(pixelPitch(pts, std::vector<int>{W - 1, W}, W), std::tan(29 * std::numbers::pi / 180) * 2 * 1000 / W,
              1e-9);
}

TEST(Measure, DownsamplePoints) {
  PointList pts;
  for (int i = 0; i < 10; ++i) pts.push_back({double(i), 0, 0});
  EXPECT_EQ(downsamplePoints(pts, 10).size(), 10u);
  const PointList k2 = downsamplePoints(pts, 5);  // every 2nd
  ASSERT_EQ(k2.size(), 5u);
  EXPECT_EQ(k2[1][0], 2);
  const PointList k3 = downsamplePoints(pts, 4);  // ⌈10/4⌉ = 3: 0, 3, 6, 9
  ASSERT_EQ(k3.size(), 4u);
  EXPECT_EQ(k3[3][0], 9);
}

}  // namespace
}  // namespace zenu::dimension
