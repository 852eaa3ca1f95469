/*
 * Turns one depth cloud of the empty table into a calibration: the valid points of a frame are
 * gathered, a plane is found by random sampling and refined by least squares, and the result is
 * graded by how much of the view lies on, above or behind it, by its depth and by its tilt.
 * calibrateFrames chooses the frame the table is read in, and RunCalibration drives the sensor
 * through settling, draining and averaging before calling it. LevelFromCloud runs a cheaper form
 * of the same fit on every second pixel for the levelling aid. The JSON writers and readers for
 * the calibration, its box correction and the levelling record share the triple helpers.
 */
#include "agent/dimension/calibration.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "agent/dimension/camera_model.h"
#include "agent/dimension/errors.h"
#include "base/context.h"
#include "base/fixed.h"
#include "base/json_value.h"

namespace zenu::dimension {

const zenu::Error ErrTableNotInView = zenu::Error::New("not enough of the table in view");

namespace {

// Degrees per radian.
constexpr double kDeg = 180 / std::numbers::pi;

// Every rounding of the calibration, numbers and texts alike, is half away
// from zero.
double round1(double v) { return std::round(v * 10) / 10; }
// round1(1.25) is 1.3 and round1(−1.25) is −1.3; f1 prints that value with one decimal, f0 rounds
// to a whole number.
std::string f1(double v) { return FixedV(round1(v), 1); }
std::string f0(double v) { return FixedV(std::round(v), 0); }

// Progress lines are optional: an empty LogFunc drops them.
void say(const LogFunc& log, const std::string& line) {
  if (log) log(line);
}

// Early refusals carry no statistics, plane or points; every number stays 0.
CalibrationResult refusedEarly(std::string message) {
  CalibrationResult r;
  r.Status = "error";
  r.ErrorCode = std::string(code::Calibration);
  r.Message = std::move(message);
  return r;
}

// Indices of the points strictly within the plane's inlier distance.
std::vector<int> inliersOf(std::span<const Point3> pts, const Plane& plane) {
  std::vector<int> out;
  out.reserve(pts.size());
  for (size_t i = 0; i < pts.size(); ++i) {
    // A strict comparison, the same test LevelFromCloud uses when it recounts.
    if (std::fabs(plane.Distance(pts[i])) < calib::kInlierMM) out.push_back(static_cast<int>(i));
  }
  return out;
}

void writeTriple(json::Writer& w, double a, double b, double c) {
  // Writes [a, b, c], the form decodeTriple reads back.
  w.BeginArray().Double(a).Double(b).Double(c).EndArray();
}

zenu::Error decodeTriple(const json::Value& v, std::string_view field, std::array<double, 3>& out) {
  // Anything but an array of exactly three numbers fails; an error in a later element leaves the
  // earlier elements of out already overwritten.
  if (!v.is_array() || v.size() != 3) return json::TypeError(v, field, "array of 3 numbers");
  for (size_t i = 0; i < 3; ++i) {
    if (zenu::Error e = json::Decode(v[i], field, out[i])) return e;
  }
  return {};
}

}  // namespace

// ---- Records

void BoxCorrection::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("a", A).Field("b", B).Field("edge_mm", Edge);
  // Beta is written only when nonzero; the reader leaves Beta as it was when the key is absent, so
  // a default record reads back with 0.
  if (Beta != 0) w.Field("beta", Beta);
  w.Key("box_mm");
  writeTriple(w, Box[0], Box[1], Box[2]);
  w.Key("fit_mm").BeginArray();
  for (const auto& f : Fit) writeTriple(w, f[0], f[1], f[2]);
  w.EndArray();
  if (ScaleAssumed) w.Field("scale_assumed", true);
  w.EndObject();
}

zenu::Error BoxCorrection::DecodeJSON(const nlohmann::json& v) {
  // Keys are read in order and the first failure is returned; fields read before it keep their new
  // values.
  if (zenu::Error e = json::Field(v, "a", A)) return e;
  if (zenu::Error e = json::Field(v, "b", B)) return e;
  if (zenu::Error e = json::Field(v, "edge_mm", Edge)) return e;
  if (zenu::Error e = json::Field(v, "beta", Beta)) return e;
  // An absent or null box_mm leaves Box unchanged; fit_mm below is handled the same way.
  if (auto it = v.find("box_mm"); it != v.end() && !it->is_null()) {
    if (zenu::Error e = decodeTriple(*it, "box_mm", Box)) return e;
  }
  if (auto it = v.find("fit_mm"); it != v.end() && !it->is_null()) {
    // fit_mm must be exactly two triples, one for each pose.
    if (!it->is_array() || it->size() != 2) return json::TypeError(*it, "fit_mm", "array of 2 triples");
    for (size_t i = 0; i < 2; ++i) {
      if (zenu::Error e = decodeTriple((*it)[i], "fit_mm", Fit[i])) return e;
    }
  }
  return json::Field(v, "scale_assumed", ScaleAssumed);
}

void CalibrationResult::WriteFields(json::Writer& w, bool withPoints) const {
  w.Field("table_distance_mm", TableDistanceMM)
      .Field("tilt_angle_deg", TiltAngleDeg)
      .Field("plane_a", PlaneA)
      .Field("plane_b", PlaneB)
      .Field("plane_c", PlaneC)
      .Field("plane_d", PlaneD)
      .Field("status", Status)
      .Field("message", Message);
  // ErrorCode is filled only on refusal, so the key appears only then.
  if (!ErrorCode.empty()) w.Field("error_code", ErrorCode);
  w.Field("mean_z", MeanZ)
      .Field("median_z", MedianZ)
      .Field("p75_z", P75Z)
      .Field("p90_z", P90Z)
      .Field("table_share_pct", TableSharePct)
      .Field("above_share_pct", AboveSharePct)
      .Field("beyond_share_pct", BeyondSharePct);
  // Each optional part is written only when present, as a nested object written by its own type.
  if (ROI) {
    w.Key("roi");
    ROI->WriteJSON(w);
  }
  if (RefROI) {
    w.Key("ref_roi");
    RefROI->WriteJSON(w);
  }
  if (Box) {
    w.Key("box");
    Box->WriteJSON(w);
  }
  // WriteJSON passes true; a form that saves the calibration without its points passes false.
  if (withPoints && !Points.empty()) {
    w.Key("points").BeginArray();
    for (const Point3& p : Points) writeTriple(w, p.x, p.y, p.z);
    w.EndArray();
  }
}

void CalibrationResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteFields(w, true);
  w.EndObject();
}

zenu::Error CalibrationResult::DecodeJSON(const nlohmann::json& v) {
  // The numeric keys in one table, under the same names WriteFields writes.
  const std::pair<const char*, double*> numbers[] = {
      {"table_distance_mm", &TableDistanceMM}, {"tilt_angle_deg", &TiltAngleDeg},
      {"plane_a", &PlaneA},                    {"plane_b", &PlaneB},
      {"plane_c", &PlaneC},                    {"plane_d", &PlaneD},
      {"mean_z", &MeanZ},                      {"median_z", &MedianZ},
      {"p75_z", &P75Z},                        {"p90_z", &P90Z},
      {"table_share_pct", &TableSharePct},     {"above_share_pct", &AboveSharePct},
      {"beyond_share_pct", &BeyondSharePct},
  };
  for (const auto& [key, field] : numbers) {
    if (zenu::Error e = json::Field(v, key, *field)) return e;
  }
  if (zenu::Error e = json::Field(v, "status", Status)) return e;
  if (zenu::Error e = json::Field(v, "message", Message)) return e;
  if (zenu::Error e = json::Field(v, "error_code", ErrorCode)) return e;
  if (zenu::Error e = json::Field(v, "roi", ROI)) return e;
  if (zenu::Error e = json::Field(v, "ref_roi", RefROI)) return e;
  if (zenu::Error e = json::Field(v, "box", Box)) return e;
  // The list is decoded into a temporary and moved in only at the end, so a bad element leaves
  // Points as it was.
  if (auto it = v.find("points"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return json::TypeError(*it, "points", "array");
    std::vector<Point3> pts;
    pts.reserve(it->size());
    for (const auto& item : *it) {
      std::array<double, 3> t{};
      if (zenu::Error e = decodeTriple(item, "points", t)) return e;
      pts.push_back({t[0], t[1], t[2]});
    }
    Points = std::move(pts);
  }
  return {};
}

void Level::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("tilt_deg", TiltDeg).Field("right_deg", RightDeg).Field("down_deg", DownDeg);
  const std::pair<const char*, const std::array<double, 2>*> pairs[] = {
      {"foot", &Foot}, {"centre", &Centre}, {"focal", &Focal}};
  // Foot, centre and focal each become a two-element array [x, y].
  for (const auto& [key, v] : pairs) w.Key(key).BeginArray().Double((*v)[0]).Double((*v)[1]).EndArray();
  w.Field("distance_mm", DistanceMM)
      .Field("table_pct", TablePct)
      .Field("warn_deg", WarnDeg)
      .Field("max_deg", MaxDeg)
      .EndObject();
}

// ---- Points

bool pointValid(float x, float y, float z) {
  // Points nearer than 100 mm are dropped; a NaN z already fails the first comparison.
  return z >= 100 && std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

std::vector<Point3> validPoints(std::span<const dorix::DXPointCloudData> cloud, int width, int height,
                                const dimension::ROI& frame) {
  std::vector<Point3> out;
  // A non-positive size gives no points.
  if (width <= 0 || height <= 0) return out;
  const PixelRect r = frame.pixels(width, height);
  const size_t w = static_cast<size_t>(width);
  // Reserves for the whole rectangle, an upper bound since invalid points are dropped.
  out.reserve(static_cast<size_t>(std::max(0, r.x1 - r.x0)) * static_cast<size_t>(std::max(0, r.y1 - r.y0)));
  for (int y = r.y0; y < r.y1; ++y) {
    // Row-major: pixel (x, y) sits at y × width + x.
    const size_t rowStart = static_cast<size_t>(y) * w;
    // A row starting past the cloud ends the scan; a row cut short stops at the cloud's end.
    if (rowStart >= cloud.size()) break;
    const size_t end = std::min(cloud.size(), rowStart + static_cast<size_t>(r.x1));
    for (size_t i = rowStart + static_cast<size_t>(r.x0); i < end; ++i) {
      const dorix::DXPointCloudData& p = cloud[i];
      if (pointValid(p.X, p.Y, p.Z)) out.push_back({p.X, p.Y, p.Z});
    }
  }
  return out;
}

double medianAxisZ(std::span<const Point3> points, std::span<const int> indices) {
  std::vector<double> zs;
  zs.reserve(indices.size());
  for (int i : indices) {
    // Indices outside points are skipped.
    if (i >= 0 && static_cast<size_t>(i) < points.size()) zs.push_back(points[i].z);
  }
  if (zs.empty()) return 0;
  // The upper of the two middles for an even count: z values 1, 2, 3, 4 give 3. Only the local
  // copy is reordered.
  auto mid = zs.begin() + static_cast<std::ptrdiff_t>(zs.size() / 2);
  std::nth_element(zs.begin(), mid, zs.end());
  return *mid;
}

// ---- Calibration

CalibrationResult calibrateCloud(std::span<const dorix::DXPointCloudData> cloud, int width, int height,
                                 const LogFunc& log, const dimension::ROI& frame) {
  // The frame is reported only when it is not the whole picture.
  if (!frame.Whole()) say(log, fmt::format("Measuring frame: {}", frame.describe(width, height)));
  const std::vector<Point3> pts = validPoints(cloud, width, height, frame);
  say(log, fmt::format("Valid 3D points: {}", pts.size()));
  // Fewer than 1,000 valid points is refused before any fit.
  if (pts.size() < static_cast<size_t>(calib::kMinPoints)) {
    return refusedEarly("Not enough valid points. Check sensor connection.");
  }

  // RANSAC with 1,000 samples and a 10 mm band; no inliers means no plane at all.
  RansacResult found = RansacPlane(pts, calib::kIterations, calib::kInlierMM);
  if (found.inliers.empty()) return refusedEarly("Could not fit a table plane. Check sensor placement.");
  Plane plane = found.plane;
  std::vector<int> inliers = std::move(found.inliers);
  // Two least-squares passes: each refits to the current inliers and selects them again against
  // the new plane. A failed refit keeps the previous plane and inliers for that pass.
  for (int r = 0; r < calib::kRefits; ++r) {
    const auto fit = FitPlaneLSQ(pts, inliers);
    if (!fit) continue;
    std::vector<int> next = inliersOf(pts, *fit);
    // A refit that keeps too few points to fit again is no better fit: the
    // statistics below would have nothing to work on.
    if (next.size() < 3) continue;
    plane = *fit;
    inliers = std::move(next);
  }
  // The sign of Distance decides above versus behind below, so the plane is oriented toward the
  // camera first.
  plane = plane.TowardCamera();
  say(log, fmt::format("Plane inliers: {} / {}", inliers.size(), pts.size()));

  size_t above = 0, behind = 0;
  for (const Point3& p : pts) {
    const double d = plane.Distance(p);
    above += d > calib::kOffPlaneMM;
    // Points between 10 and 25 mm from the plane count as neither table, above nor behind, so the
    // three shares need not add up to 100%.
    behind += d < -calib::kOffPlaneMM;
  }
  // pts holds at least 1,000 points here, so n is never 0.
  const double n = static_cast<double>(pts.size());
  const double tableShare = static_cast<double>(inliers.size()) / n;
  const double aboveShare = static_cast<double>(above) / n;
  const double behindShare = static_cast<double>(behind) / n;
  say(log, fmt::format("Table {}%, above table {}%, behind table {}%", f0(100 * tableShare),
                       f1(100 * aboveShare), f1(100 * behindShare)));

  // Depth statistics of the table points by selection: each percentile lies at
  // or after the one before, so each search runs on what is left to its right.
  std::vector<double> zs;
  zs.reserve(inliers.size());
  double sum = 0;
  for (int i : inliers) {
    zs.push_back(pts[i].z);
    sum += pts[i].z;
  }
  const size_t cnt = zs.size();
  // For 1,000 table points these are positions 500, 750 and 900; with one point all three are 0.
  const size_t i50 = cnt / 2, i75 = 75 * cnt / 100, i90 = 90 * cnt / 100;
  // Each value is read before the next search may move it.
  auto at = [&zs](size_t from, size_t k) {
    // Needs from ≤ k, which holds because i50 ≤ i75 ≤ i90.
    std::nth_element(zs.begin() + static_cast<std::ptrdiff_t>(from), zs.begin() + static_cast<std::ptrdiff_t>(k),
                     zs.end());
    return zs[k];
  };
  const double p50 = at(0, i50), p75 = at(i50, i75), p90 = at(i75, i90);
  // cnt is at least 1: the RANSAC inliers were not empty, and a refit replaces them only with
  // three or more.
  const double mean = sum / static_cast<double>(cnt);
  const double median = p50;  // the median depth, as medianAxisZ of the inliers gives it
  const double tilt = plane.TiltAngleDeg();

  std::string refusal;
  // Refusals are checked in this order and the first match wins: a median beyond 2,500 mm or a
  // tilt over 30° reads as a mirror, then more than 15% behind, more than 3% above, less than 50%
  // on the plane.
  if (median > calib::kMirrorDistanceMM || tilt > calib::kMirrorTiltDeg) {
    refusal = fmt::format(
        "The surface reads like a mirror (glossy: {} mm away, tilted {}°) — cover it with something "
        "matte, such as paper or cardboard, and check again.",
        f0(median), f0(tilt));
  } else if (behindShare > calib::kMaxBehindShare) {
    refusal = fmt::format(
        "The flat surface found is not the table: {}% of the view is farther away. Clear the table, or "
        "aim the camera so it sees only the table.",
        f0(100 * behindShare));
  } else if (aboveShare > calib::kMaxAboveShare) {
    refusal = fmt::format("Remove everything from the table before calibrating ({}% of the view is above "
                          "the table).",
                          f0(100 * aboveShare));
  } else if (tableShare < calib::kMinTableShare) {
    refusal = fmt::format("No dominant flat surface ({}% of the view) — point the camera at the empty table.",
                          f0(100 * tableShare));
  }

  say(log, fmt::format("Table Z stats: Mean={}  Median={}  P75={}  P90={} mm", f1(mean), f1(p50), f1(p75),
                       f1(p90)));

  // Rounded to 0.1 mm; MedianZ gets the same value, so heightOffsetMM() starts at 0.
  const double distance = round1(median);
  const std::string summary = fmt::format("Table at {} mm, tilt {}°", f1(distance), f1(tilt));

  CalibrationResult res;
  // The tilt limit applies only when no other refusal was found; 16° gives "Table too tilted!
  // (16.0° > 15° max)".
  if (refusal.empty() && tilt > calib::kMaxTiltDeg) {
    refusal = fmt::format("Table too tilted! ({}° > {}° max)", f1(tilt), f0(calib::kMaxTiltDeg));
  }
  if (!refusal.empty()) {
    res.Status = "error";
    res.ErrorCode = std::string(code::Calibration);
    res.Message = refusal;
  } else if (tilt > calib::kWarnTiltDeg) {
    res.Status = "warning";
    res.Message = fmt::format("Camera tilted {}° — over {}° may measure less accurately", f1(tilt),
                              f0(calib::kWarnTiltDeg));
  } else {
    res.Status = "ok";
    res.Message = summary;
  }

  // Statistics, plane and points are filled for refusals too, so a refused result still shows what
  // was seen.
  res.TableDistanceMM = distance;
  res.MedianZ = distance;
  res.TiltAngleDeg = round1(tilt);
  res.MeanZ = round1(mean);
  res.P75Z = round1(p75);
  res.P90Z = round1(p90);
  // Shares become percentages with one decimal: 0.8234 becomes 82.3.
  res.TableSharePct = std::round(1000 * tableShare) / 10;
  res.AboveSharePct = std::round(1000 * aboveShare) / 10;
  res.BeyondSharePct = std::round(1000 * behindShare) / 10;
  res.PlaneA = plane.A;
  res.PlaneB = plane.B;
  res.PlaneC = plane.C;
  res.PlaneD = plane.D;
  // Keeps every step-th table point so at most 20,000 remain: 50,000 inliers give step 3 and
  // 16,667 points, and 20,000 or fewer give step 1.
  const size_t step = (cnt + calib::kMaxPoints - 1) / calib::kMaxPoints;  // 1 up to the limit
  res.Points.reserve(cnt / step + 1);
  for (size_t i = 0; i < cnt; i += step) res.Points.push_back(pts[inliers[i]]);
  // The frame is stored only when it is not the whole picture.
  if (!frame.Whole()) res.ROI = frame;

  if (res.Status == "error") {
    say(log, fmt::format("Calibration refused: {}", res.Message));
  } else {
    say(log, fmt::format("Calibration done: {}", res.Message));
  }
  return res;
}

CalibrationResult calibrateFrames(std::span<const dorix::DXPointCloudData> cloud, int width, int height,
                                  const LogFunc& log, const dimension::ROI& measuring,
                                  const dimension::ROI& reference) {
  // Without a separate reference frame the measuring frame does both jobs, and calibrateCloud
  // already records it.
  if (reference.Whole()) return calibrateCloud(cloud, width, height, log, measuring);
  say(log, fmt::format("Reading the table in: {}", reference.describe(width, height)));
  CalibrationResult res = calibrateCloud(cloud, width, height, log, reference);
  // calibrateCloud stored the reference as ROI; the reference moves to RefROI, and ROI becomes the
  // measuring frame or is cleared for the whole picture.
  res.RefROI = reference;
  if (measuring.Whole()) {
    res.ROI.reset();
  } else {
    res.ROI = measuring;
  }
  return res;
}

Result<std::shared_ptr<const CalibrationResult>> RunCalibration(CalibrationSensor& sensor, Clock& clock,
                                                                const LogFunc& log,
                                                                const dimension::ROI& measuring,
                                                                const dimension::ROI& reference,
                                                                const CalibrationWaits& waits) {
  say(log, "Starting calibration...");
  say(log, "Waiting for sensor to settle (2s)...");
  // Each wait ends early with the context's error once the context is done.
  if (!waits.ctx.Sleep(clock, waits.settle)) return Fail(waits.ctx.Err());
  say(log, "Skipping stale frames...");
  // The drained frames' results, errors included, are discarded.
  for (int i = 0; i < calib::kStaleFrames; ++i) {
    (void)sensor.CaptureFrame();  // only to drain what the camera still holds
    if (!waits.ctx.Sleep(clock, waits.staleGap)) return Fail(waits.ctx.Err());
  }
  say(log, "Capturing averaged frames...");
  Result<CapturedFrame> avg = sensor.CaptureAveraged(calib::kAveragedFrames);
  if (!avg) return Fail(avg.error());
  auto cloud = sensor.DepthToPointCloud(*avg);
  if (!cloud) return Fail(Wrap(cloud.error(), "point cloud failed"));
  // Refusals come back as a result with status "error", not as a failure of this call.
  return std::make_shared<const CalibrationResult>(
      calibrateFrames(*cloud, avg->Width, avg->Height, log, measuring, reference));
}

// ---- Levelling aid

Result<Level> LevelFromCloud(std::span<const dorix::DXPointCloudData> cloud, int width, int height,
                             const dimension::ROI& frame) {
  if (width <= 0 || height <= 0) return Fail(ErrTableNotInView);
  const size_t w = static_cast<size_t>(width);
  // Points are indexed directly below without a bounds check, so a cloud smaller than width ×
  // height is turned away here.
  if (cloud.size() < w * static_cast<size_t>(height)) return Fail(ErrTableNotInView);

  // Every second row and column of the frame.
  const PixelRect r = frame.pixels(width, height);
  std::vector<Point3> samples;
  samples.reserve(static_cast<size_t>(std::max(0, (r.x1 - r.x0 + 1) / 2)) *
                  static_cast<size_t>(std::max(0, (r.y1 - r.y0 + 1) / 2)));
  // Stepping by 2 in both directions reads about a quarter of the frame; the reserve above rounds
  // each count up.
  for (int y = r.y0; y < r.y1; y += 2) {
    for (int x = r.x0; x < r.x1; x += 2) {
      const dorix::DXPointCloudData& p = cloud[static_cast<size_t>(y) * w + static_cast<size_t>(x)];
      if (pointValid(p.X, p.Y, p.Z)) samples.push_back({p.X, p.Y, p.Z});
    }
  }
  // Fewer than 300 valid samples, or fewer than three RANSAC inliers below, fail as table not in
  // view.
  if (samples.size() < static_cast<size_t>(calib::kLevelMinSamples)) return Fail(ErrTableNotInView);

  // 150 samples instead of the calibration's 1,000, and one refit instead of two.
  RansacResult found = RansacPlane(samples, calib::kLevelIterations, calib::kInlierMM);
  if (found.inliers.size() < 3) return Fail(ErrTableNotInView);
  Plane plane = found.plane;
  size_t onPlane = found.inliers.size();
  // When the refit succeeds, the on-plane count is taken again over all samples against it;
  // otherwise the RANSAC count stands.
  if (const auto fit = FitPlaneLSQ(samples, found.inliers)) {
    plane = *fit;
    onPlane = 0;
    for (const Point3& p : samples) onPlane += std::fabs(plane.Distance(p)) < calib::kInlierMM;
  }
  plane = plane.TowardCamera();

  const auto cam = fitPinhole(cloud, width, height);
  // The table must lie in front of the camera.
  if (!cam || !(plane.C < 0)) return Fail(ErrTableNotInView);

  Level lv;
  lv.TiltDeg = plane.TiltAngleDeg();
  // Angles of the normal against the viewing axis: a level table (A = B = 0, C = −1) gives 0 for
  // both, and A = 0.1, C = −0.995 gives about 5.7° right.
  lv.RightDeg = std::atan2(plane.A, -plane.C) * kDeg;
  lv.DownDeg = std::atan2(plane.B, -plane.C) * kDeg;
  const double W = width, H = height;
  // The camera's perpendicular meets the plane at a point along the normal, so it projects to cx +
  // fx·A/C, cy + fy·B/C, divided by the picture size; a level table puts the foot on the optical
  // centre.
  lv.Foot = {(cam->cx + cam->fx * plane.A / plane.C) / W, (cam->cy + cam->fy * plane.B / plane.C) / H};
  lv.Centre = {cam->cx / W, cam->cy / H};
  lv.Focal = {cam->fx / W, cam->fy / H};
  // The normal has unit length, so D is the camera's distance from the plane.
  lv.DistanceMM = plane.D;
  // samples holds at least 300 points here, so the share is defined.
  lv.TablePct = 100 * static_cast<double>(onPlane) / static_cast<double>(samples.size());
  return lv;
}

}  // namespace zenu::dimension
