// The pure pieces of the live followers: the binary live frame, the live
// status document, diagnostics, box corners and the camera fit, the size
// stream's payload, the measurement view and the calibration check.
#include "agent/dimension/live_frame.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/dimension/camera_model.h"
#include "agent/dimension/errors.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "testing/scene/scene.h"

namespace zenu::dimension {

namespace {

namespace stdfs = std::filesystem;
using dorix::DXPointCloudData;

// A NaN coordinate makes a point invalid.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Trailing newlines are stripped so the way a golden file ends does not affect comparisons.
std::string golden(const std::string& name) {
  std::string text = fs::ReadFile(stdfs::path(ZENU_DIMENSION_TESTDATA) / name).value();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A hex dump with "#" comment lines, as bytes.
std::vector<uint8_t> goldenHex(const std::string& name) {
  // Each whitespace-separated word is parsed as base-16 and kept as one byte; blank lines and
  // lines starting with "#" are skipped.
  std::istringstream in(golden(name));
  std::vector<uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
  }
  return out;
}

// The 3 x 2 result of the golden frames.
MeasurementResult tiny(bool withIR) {
  // Six points, one per pixel of the 3 × 2 picture, exercise rounding, clamping and each class.
  MeasurementResult r;
  r.Status = "ok";
  r.CloudWidth = 3;
  r.CloudHeight = 2;
  r.Cloud = std::vector<DXPointCloudData>{
      {0, 0, 0},             // no depth
      {-0.5f, 2.5f, 1000},   // halves away from zero
      {40000, -40000, 1200.4f},
      {5, 5, 50},            // too near: invalid, but an object pixel
      {10, 20, 900},         // a top pixel
      {kNaNf, 1, 1000},      // not a number
  };
  r.objIdx = std::vector<int>{2, 3, 4, 7, -1};  // 7 and -1 lie outside the picture
  // Pixel 4 is in both lists and so ends as class 3; index 6 equals the pixel count and is
  // skipped.
  r.topIdx = std::vector<int>{4, 6};
  // Six infrared bytes, one per pixel, so the infrared plane is written.
  if (withIR) r.IRImage = std::vector<uint8_t>{0, 10, 20, 30, 40, 255};
  return r;
}

// A unit normal (0,0,−1) with D = 1000 and a table distance of 1000 passes calibrationUsable;
// boxCorners places its table at z = 1000.
CalibrationResult flatTable() {
  CalibrationResult c;
  c.Status = "ok";
  c.Message = "Calibrated";
  c.TableDistanceMM = c.MedianZ = c.MeanZ = 1000;
  c.TiltAngleDeg = 1.5;
  c.PlaneC = -1;
  c.PlaneD = 1000;
  return c;
}

// A log sink that discards every line.
const LogFunc quiet = [](const std::string&) {};

std::shared_ptr<const MeasurementResult> share(MeasurementResult r) {
  return std::make_shared<const MeasurementResult>(std::move(r));
}

}  // namespace

// ---- The binary live frame

TEST(LiveImage, GoldenFramesWithAndWithoutInfrared) {
  // The seq is wider than 32 bits; only its low 32 bits reach the header.
  EXPECT_EQ(liveImage(0x100000005, tiny(false)), goldenHex("kplv_3x2.hex"));
  EXPECT_EQ(liveImage(0x100000005, tiny(true)), goldenHex("kplv_3x2_ir.hex"));
  // An infrared image of another size is left out.
  MeasurementResult r = tiny(false);
  // Five bytes for six pixels is not one per pixel, so the frame matches the golden frame without
  // infrared.
  r.IRImage = std::vector<uint8_t>{1, 2, 3, 4, 5};
  const auto img = liveImage(0x100000005, r);
  EXPECT_EQ(img, goldenHex("kplv_3x2.hex"));
}

TEST(LiveImage, NoFrameWithoutACompleteCloud) {
  MeasurementResult r = tiny(true);
  // A 3 × 3 picture needs 9 points but the cloud holds 6.
  r.CloudHeight = 3;  // more pixels than points
  EXPECT_TRUE(liveImage(1, r).empty());
  // A default result has zero dimensions.
  EXPECT_TRUE(liveImage(1, MeasurementResult{}).empty());
  // 16 header bytes + 8 bytes × 6 pixels.
  EXPECT_EQ(liveImage(1, tiny(true)).size(), kLiveHeader + 8 * 6);
}

// ---- The live status document

TEST(LiveStatus, GoldenDocuments) {
  // Connected and calibrated with nothing shown gives "starting"; the fps of 4.96 is written
  // rounded to 5.
  liveView starting;
  starting.version = 7;
  starting.connected = true;
  starting.calibration = std::make_shared<const CalibrationResult>(flatTable());
  starting.fps = 4.96;
  starting.stale = 2;
  starting.measureEveryMs = 1000;
  starting.at = "09:05:00";
  EXPECT_EQ(liveStatus(starting).value(), golden("live_starting.json"));

  // Copies the starting view and fills every optional part: ROI, a pending order, a shown result,
  // rect, box and both lists.
  liveView steady = starting;
  steady.version = 42;
  steady.busy = true;
  steady.roi = ROI{0.25, 0.25, 0.75, 0.75};
  steady.pending = livePending{.order = "SO-1001", .waitedMs = 1250};
  steady.stale = 3;
  steady.at = "09:05:07";
  MeasurementResult r;
  r.Status = "ok";
  r.WidthMM = 200.1;
  r.LengthMM = 300.2;
  r.HeightMM = 150.3;
  r.CloudWidth = 640;
  r.CloudHeight = 480;
  auto shown = std::make_shared<liveResult>();
  liveResult& sh = *shown;
  sh.seq = 17;
  sh.res = share(r);
  sh.steady = true;
  sh.diff = {0.1, 0.1 + 0.2, 0.04};  // 0.30000000000000004 prints as 0.3
  sh.moved = 1.25;
  sh.rect = {{100.5, 200.25}, {300, 200}, {300, 400}, {100, 400}};
  sh.box = {{150, 100, 850},  {150, -100, 850},  {-150, -100, 850},  {-150, 100, 850},
               {150, 100, 1000}, {150, -100, 1000}, {-150, -100, 1000}, {-150, 100, 1000}};
  // fps and stale here are 99 so that the golden document shows the view's values replacing them.
  sh.diag = liveDiag{.fps = 99, .stale = 99, .cloud_ms = 12.5, .measure_ms = 30, .valid_pct = 97.5,
                        .object_px = 1200, .top_points = 900, .blobs = 1, .edge_px = 40,
                        .invalid_in_box_pct = 1.2};
  steady.shown = shown;
  steady.historyJSON =
      R"([{"time":"09:04:59","order":"SO-1000","width_mm":200,"length_mm":300,"height_mm":150,"status":"ok","total_ms":1800}])";
  steady.recentJSON = R"([{"w":200.1,"l":300.2,"h":150.3,"ok":true,"steady":true}])";
  EXPECT_EQ(liveStatus(steady).value(), golden("live_steady.json"));

  // Not connected with a camera code, so the state becomes that code.
  liveView lost;
  lost.version = 3;
  lost.cameraCode = "no_camera";
  lost.cameraMessage = std::string(text::NoCamera);
  lost.measureEveryMs = 1000;
  lost.at = "09:05:00";
  EXPECT_EQ(liveStatus(lost).value(), golden("live_no_camera.json"));
}

TEST(LiveStatus, StateRulesInOrder) {
  // The message is derived from the code so that each case's message is distinct.
  auto result = [](std::string status, std::string code) {
    MeasurementResult r;
    r.Status = std::move(status);
    r.ErrorCode = std::move(code);
    r.Message = "msg " + r.ErrorCode;
    return share(r);
  };
  struct Case {
    const char* name;
    bool connected, suspended, calibrated;
    std::shared_ptr<const MeasurementResult> res;
    bool steady, repeated;
    std::string state, code;
  };
  const auto ok = result("ok", "");
  const auto empty = result("error", "no_object");
  const auto small = result("error", "too_small");
  // The first case is suspended and calibrated but not connected; the first rule wins. In the
  // uncalibrated case the code comes from the rule, not from the result.
  const std::vector<Case> cases = {
      {"not connected, no camera error", false, true, true, ok, true, false, "not_connected", ""},
      {"suspended", true, true, true, ok, true, false, "suspended", "suspended"},
      {"not calibrated", true, false, false, result("error", "not_calibrated"), false, false, "not_calibrated",
       "not_calibrated"},
      {"steady", true, false, true, ok, true, false, "steady", ""},
      {"settling", true, false, true, ok, false, false, "settling", ""},
      {"no object twice stays empty", true, false, true, empty, false, true, "empty", "no_object"},
      {"another error twice", true, false, true, small, false, true, "error", "too_small"},
      {"another error once", true, false, true, small, false, false, "changing", "too_small"},
      {"no result yet", true, false, true, nullptr, false, false, "starting", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    liveView v;
    v.connected = c.connected;
    v.suspended = c.suspended;
    if (c.calibrated) v.calibration = std::make_shared<const CalibrationResult>(flatTable());
    if (c.res) {
      v.shown = std::make_shared<const liveResult>(
          liveResult{.seq = 4, .res = c.res, .steady = c.steady, .repeated = c.repeated});
    }
    // error_code is written only when set, so value() supplies "" in its absence.
    const auto doc = nlohmann::json::parse(liveStatus(v).value());
    EXPECT_EQ(doc["state"], c.state);
    EXPECT_EQ(doc.value("error_code", ""), c.code);
    // Only the ok result pointer yields sizes.
    EXPECT_EQ(doc["has_size"], c.res == ok);
  }
}

// ---- Diagnostics

TEST(LiveDiag, CountsOfAHandMadeResult) {
  // 5 x 4 picture, measuring frame columns 1..4, rows 0..3; object at (1,1),
  // (2,1) and (2,2) whose bounding box holds one invalid point.
  MeasurementResult r;
  r.CloudWidth = 5;
  r.CloudHeight = 4;
  // Every point is valid at depth 1000 except the two set to zero below.
  std::vector<DXPointCloudData> cloud(20, DXPointCloudData{0, 0, 1000});
  cloud[0] = {0, 0, 0};
  cloud[11] = {0, 0, 0};  // (1, 2): inside the object's bounding box
  r.Cloud = cloud;
  r.objIdx = std::vector<int>{6, 7, 12, 99};
  r.topIdx = std::vector<int>{6, 7};
  r.blobs = 2;
  // Columns 1..4 and rows 0..3, with exclusive ends 5 and 4.
  r.frame = {1, 0, 5, 4};
  const liveDiag d = diagOf(r);
  EXPECT_EQ(d.object_px, 4);
  EXPECT_EQ(d.top_points, 2);
  EXPECT_EQ(d.blobs, 2);
  EXPECT_EQ(d.valid_pct, 90);  // 18 of 20
  EXPECT_EQ(d.edge_px, 0);     // (1,1) lies on the frame's left side
  EXPECT_EQ(d.invalid_in_box_pct, 25);

  r.frame = {};  // no frame used: the whole picture
  // With the whole picture, pixel 12 at column 2, row 2 is 4 − 2 − 1 = 1 from the bottom edge, and
  // pixels 6 and 7 are also 1 from an edge.
  EXPECT_EQ(diagOf(r).edge_px, 1);

  // 5 × 5 = 25 pixels against 20 points makes the cloud incomplete.
  r.CloudHeight = 5;  // incomplete cloud: counts only
  const liveDiag partial = diagOf(r);
  EXPECT_EQ(partial.object_px, 4);
  EXPECT_EQ(partial.valid_pct, 0);
  EXPECT_EQ(partial.edge_px, 0);
}

// ---- Box corners and the camera fit on a rendered scene

TEST(LiveGeometry, CornersAndPictureOfARenderedBox) {
  testing::Scene s;
  s.tableDistance = 1000;
  s.tiltXDeg = 4;
  // A box rotated by 20° on a table tilted by 4°, so the corners do not align with the camera
  // axes.
  s.boxes.push_back(testing::Box{.length = 300, .width = 200, .height = 150, .a = 40, .b = -30, .yawDeg = 20});
  const testing::SceneRenderer scene(s);
  const testing::Frame frame = scene.Render(0);

  // The fitted focal lengths must be within 0.5 % of the scene camera's, and the centre within one
  // pixel.
  const auto cam = fitPinhole(frame.cloud, frame.width, frame.height);
  ASSERT_TRUE(cam);
  EXPECT_NEAR(cam->fx, s.camera.fx, 0.005 * s.camera.fx);
  EXPECT_NEAR(cam->fy, s.camera.fy, 0.005 * s.camera.fy);
  EXPECT_NEAR(cam->cx, s.camera.cx, 1);
  EXPECT_NEAR(cam->cy, s.camera.cy, 1);

  testing::Scene table = s;
  table.boxes.clear();
  const testing::Frame empty = testing::SceneRenderer(table).Render(0);
  // The calibration comes from the same scene with the box removed.
  const CalibrationResult cal = calibrateCloud(empty.cloud, empty.width, empty.height, quiet, ROI{});
  ASSERT_NE(cal.Status, "error") << cal.Message;
  MeasurementResult r = measureCloudIR(frame.cloud, {}, frame.width, frame.height, &cal, quiet);
  ASSERT_EQ(r.Status, "ok") << r.Message;
  // The cloud and its size are put on the result because imageRect and liveImage read them from
  // it.
  r.Cloud = frame.cloud;
  r.CloudWidth = frame.width;
  r.CloudHeight = frame.height;

  std::vector<Point3> corners;
  for (const auto& p : boxCorners(r, cal)) corners.push_back({p[0], p[1], p[2]});
  ASSERT_EQ(corners.size(), 8u);
  const auto& b = s.boxes[0];
  const double yaw = b.yawDeg * std::numbers::pi / 180;
  std::vector<Point3> truth;
  // The true top corners use the same sign order as boxCorners, but they are matched by nearest
  // distance rather than by index.
  for (auto [sa, sb] : {std::pair{1, 1}, {1, -1}, {-1, -1}, {-1, 1}}) {
    const double la = sa * b.length / 2, wb = sb * b.width / 2;
    truth.push_back(scene.TablePoint(b.a + la * std::cos(yaw) - wb * std::sin(yaw),
                                     b.b + la * std::sin(yaw) + wb * std::cos(yaw), b.height));
  }
  const MeasurementPicture view = MeasurementView(r, &cal);
  ASSERT_TRUE(view.outline);
  ASSERT_TRUE(view.box);
  EXPECT_EQ(view.box->size(), 8u);
  for (size_t k = 0; k < 4; ++k) {
    // Each top corner lies near one of the rendered box's top corners.
    double best = 1e9;
    for (const Point3& t : truth) {
      best = std::min(best, std::hypot(corners[k].x - t.x, corners[k].y - t.y, corners[k].z - t.z));
    }
    EXPECT_LT(best, 2.0) << "corner " << k;
    // The bottom corner sits below it on the table.
    EXPECT_NEAR(cal.plane().Distance(corners[k + 4]), 0, 1e-6);
    EXPECT_NEAR(cal.plane().Distance(corners[k]), r.topMM, 1e-6);
    // The outline from the fitted camera must land within 1.5 pixels of the true camera's
    // projection.
    const auto [px, py] = s.camera.Project(corners[k]);
    EXPECT_NEAR((*view.outline)[k][0], px, 1.5);
    EXPECT_NEAR((*view.outline)[k][1], py, 1.5);
  }
  EXPECT_EQ(view.picture, liveImage(1, r));
}

TEST(LiveGeometry, ViewOfNoObjectIsThePictureAlone) {
  testing::Scene s;
  // This mode renders 320 × 240, so the frame below has 16 + 7 × 76800 bytes with no infrared.
  s.camera = testing::Camera::Mode(320);
  const testing::Frame frame = testing::SceneRenderer(s).Render(0);
  const CalibrationResult cal = calibrateCloud(frame.cloud, frame.width, frame.height, quiet, ROI{});
  MeasurementResult r = measureCloudIR(frame.cloud, {}, frame.width, frame.height, &cal, quiet);
  ASSERT_EQ(r.ErrorCode, "no_object");
  r.Cloud = frame.cloud;
  r.CloudWidth = frame.width;
  r.CloudHeight = frame.height;
  const MeasurementPicture view = MeasurementView(r, &cal);
  EXPECT_EQ(view.picture.size(), kLiveHeader + 7 * 320 * 240);
  EXPECT_FALSE(view.outline);
  EXPECT_FALSE(view.box);
  // No calibration: the picture alone too, also for a measured box.
  r.hasRect = true;
  EXPECT_FALSE(MeasurementView(r, nullptr).box);
}

// ---- The size stream's payload

TEST(StreamPayload, StatusStableAndPresets) {
  const identity id = identity::From("PACK-01", "3.3.0", "Acme", 42);
  const SysTime t = FromUnixNanos(int64_t{1797213900} * 1000000000);
  PresetSettings presets;
  auto ok = [](double w, double l, double h) {
    MeasurementResult r;
    r.Status = "ok";
    r.WidthMM = w, r.LengthMM = l, r.HeightMM = h;
    return r;
  };

  // Without a result the payload is not stable, even with earlier sizes.
  streamOut none = streamPayload(id, nullptr, streamSizes{200, 300, 150}, presets, t);
  EXPECT_EQ(none.payload.Status, "error");
  EXPECT_EQ(none.payload.ErrorCode, "internal");
  EXPECT_EQ(none.payload.ErrorText, "no measurement");
  EXPECT_EQ(none.payload.Stable, false);
  EXPECT_FALSE(none.keep);

  const MeasurementResult first = ok(200, 300, 150);
  streamOut a = streamPayload(id, &first, std::nullopt, presets, t);
  EXPECT_EQ(a.payload.Stable, false);  // nothing before it
  ASSERT_TRUE(a.keep);
  const MeasurementResult by8 = ok(208, 292, 158);
  // Each size differs by exactly 8, which still counts as stable.
  EXPECT_EQ(streamPayload(id, &by8, a.keep, presets, t).payload.Stable, true);
  const MeasurementResult by81 = ok(200, 300, 158.1);
  EXPECT_EQ(streamPayload(id, &by81, a.keep, presets, t).payload.Stable, false);
  // The stream payload carries no order number, no delay and no point cloud.
  EXPECT_EQ(a.payload.OrderNumber, "");
  EXPECT_EQ(a.payload.Delay, 0);
  EXPECT_FALSE(a.payload.PCD);

  MeasurementResult noObject;
  noObject.Status = "error";
  noObject.ErrorCode = "no_object";
  noObject.Message = text::NoObject();
  streamOut e = streamPayload(id, &noObject, a.keep, presets, t);
  EXPECT_EQ(e.payload.Status, "empty");
  EXPECT_EQ(e.payload.ErrorCode, "");
  EXPECT_EQ(e.payload.ErrorText, "");
  EXPECT_FALSE(e.keep);

  MeasurementResult off;
  off.Status = "error";
  off.ErrorCode = "out_of_view";
  off.Message = std::string(text::OutOfView);
  streamOut o = streamPayload(id, &off, a.keep, presets, t);
  EXPECT_EQ(o.payload.Status, "error");
  EXPECT_EQ(o.payload.ErrorCode, "out_of_view");
  EXPECT_EQ(o.payload.ErrorText, text::OutOfView);

  presets.Enabled = true;
  presets.Presets = {BoxPreset{.Alias = "M", .W = 200, .L = 300, .H = 150}};
  // Close enough to preset M to match. The measured width is reported as 203.3, and the volume 200
  // × 300 × 150 = 9 000 000 comes from the preset sizes.
  const MeasurementResult near = ok(203.26, 297, 151);
  streamOut p = streamPayload(id, &near, std::nullopt, presets, t);
  EXPECT_EQ(p.payload.PresetAlias, "M");
  EXPECT_EQ(p.payload.PresetWidthMM, 200);
  EXPECT_EQ(p.payload.MeasuredWidthMM, 203.3);
  EXPECT_EQ(p.payload.VolumeMM3, 9000000);
  EXPECT_EQ(p.keep->width, 203.26);  // unrounded
}

// ---- A calibration read back from a file

TEST(CalibrationUsable, RefusesWhatGivesNoSizes) {
  // An empty error converts to false, meaning the calibration is usable.
  EXPECT_FALSE(calibrationUsable(flatTable()));
  struct Case {
    const char* name;
    std::function<void(CalibrationResult&)> spoil;
  };
  const std::vector<Case> cases = {
      {"not a unit normal", [](CalibrationResult& c) { c.PlaneC = -2; }},
      {"too near", [](CalibrationResult& c) { c.TableDistanceMM = 99; }},
      {"too far", [](CalibrationResult& c) { c.TableDistanceMM = 5001; }},
      {"not a number", [](CalibrationResult& c) { c.PlaneD = std::nan(""); }},
      {"infinite median", [](CalibrationResult& c) { c.MedianZ = HUGE_VAL; }},
      {"refused", [](CalibrationResult& c) { c.Status = "error"; }},
      {"box correction", [](CalibrationResult& c) { c.Box = BoxCorrection{.A = 2}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationResult cal = flatTable();
    c.spoil(cal);
    zenu::Error e = calibrationUsable(cal);
    ASSERT_TRUE(e);
    // Every refusal shares the same message prefix.
    EXPECT_TRUE(e.Message().starts_with("calibration not usable: ")) << e.Message();
  }
}

}  // namespace zenu::dimension
