// Table calibration: the dominant plane of an averaged frame of the empty
// table, checked to be a matte, roughly level table seen from above; and the
// levelling aid, the same fit on one frame at a lower cost.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/dimension/box_correction.h"
#include "agent/dimension/captured_frame.h"
#include "agent/dimension/geometry.h"
#include "agent/dimension/roi.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dorix/point.h"

namespace zenu::dimension {

// Receives one finished progress line.
using LogFunc = std::function<void(const std::string& line)>;

// "not enough of the table in view": every failure of the levelling aid.
extern const zenu::Error ErrTableNotInView;

// The limits of the table calibration and the levelling aid, in one place.
namespace calib {
inline constexpr int kMinPoints = 1000;          // valid points needed in the frame
inline constexpr int kIterations = 1000;         // plane samples of the calibration
inline constexpr double kInlierMM = 10;          // on the plane: |distance| below this
inline constexpr int kRefits = 2;                // least-squares refinements
inline constexpr double kOffPlaneMM = 25;        // above / behind the plane beyond this
inline constexpr double kMirrorDistanceMM = 2500;
inline constexpr double kMirrorTiltDeg = 30;
inline constexpr double kMaxBehindShare = 0.15;
inline constexpr double kMaxAboveShare = 0.03;
inline constexpr double kMinTableShare = 0.5;
inline constexpr double kMaxTiltDeg = 15;
inline constexpr double kWarnTiltDeg = 10;
inline constexpr size_t kMaxPoints = 20000;      // table points kept in the result
inline constexpr auto kSettle = std::chrono::seconds(2);
inline constexpr int kStaleFrames = 15;
inline constexpr auto kStaleGap = std::chrono::milliseconds(100);
inline constexpr int kAveragedFrames = 10;
// Levelling aid.
inline constexpr int kLevelIterations = 150;
inline constexpr int kLevelMinSamples = 300;
}  // namespace calib

// One calibration run. JSON keys in field order; error_code, roi, ref_roi, box
// and points are left out when empty. Held as shared_ptr<const ...>: a change
// (table distance, box correction) is made on a copy.
struct CalibrationResult {
  double TableDistanceMM = 0;  // median table depth, 0.1 mm; may be replaced later
  double TiltAngleDeg = 0;     // 0.1°
  double PlaneA = 0, PlaneB = 0, PlaneC = 0, PlaneD = 0;  // unit normal, D >= 0
  std::string Status;          // "ok", "warning" or "error"
  std::string Message;
  std::string ErrorCode;       // "calibration" when refused
  double MeanZ = 0, MedianZ = 0, P75Z = 0, P90Z = 0;  // table depths, 0.1 mm
  double TableSharePct = 0;   // of the valid points within 10 mm of the plane
  double AboveSharePct = 0;   // more than 25 mm above it
  double BeyondSharePct = 0;  // more than 25 mm behind it
  std::optional<dimension::ROI> ROI;     // the measuring frame; none for the whole picture
  std::optional<dimension::ROI> RefROI;  // the frame the table was read in, when separate
  std::optional<BoxCorrection> Box;
  std::vector<Point3> Points;  // the table points, at most 20,000

  Plane plane() const { return {PlaneA, PlaneB, PlaneC, PlaneD}; }
  dimension::ROI frame() const { return ROI.value_or(dimension::ROI{}); }
  dimension::ROI refFrame() const { return RefROI.value_or(dimension::ROI{}); }
  // What every measured height is shifted by: 0 until the table distance is set.
  double heightOffsetMM() const { return TableDistanceMM - MedianZ; }

  void WriteJSON(json::Writer& w) const;
  // The keys alone, for forms that add their own (a saved calibration leaves
  // the points out).
  void WriteFields(json::Writer& w, bool withPoints) const;
  zenu::Error DecodeJSON(const nlohmann::json& v);
};

// The camera levelling aid. JSON keys tilt_deg, right_deg, down_deg, foot,
// centre, focal, distance_mm, table_pct, warn_deg, max_deg.
struct Level {
  double TiltDeg = 0;
  double RightDeg = 0;  // turn of the table normal about the camera's y axis
  double DownDeg = 0;   // about the x axis
  std::array<double, 2> Foot{};    // foot of the camera's perpendicular, fractions of W and H
  std::array<double, 2> Centre{};  // optical centre, fractions of W and H
  std::array<double, 2> Focal{};   // focal lengths over W and H
  double DistanceMM = 0;           // camera height above the table
  double TablePct = 0;             // samples on the plane, percent
  double WarnDeg = calib::kWarnTiltDeg;
  double MaxDeg = calib::kMaxTiltDeg;

  void WriteJSON(json::Writer& w) const;
};

// z >= 100 mm and all three finite.
bool pointValid(float x, float y, float z);

// The valid points of the frame's pixel rectangle, row by row; pixels beyond
// the cloud are skipped.
std::vector<Point3> validPoints(std::span<const dorix::DXPointCloudData> cloud, int width, int height,
                                const dimension::ROI& frame);

// The element at position n/2 of the indexed points' sorted z; 0 for none.
double medianAxisZ(std::span<const Point3> points, std::span<const int> indices);

// Calibrates in one frame. Never fails: refusals are results with status
// "error" and code "calibration".
CalibrationResult calibrateCloud(std::span<const dorix::DXPointCloudData> cloud, int width, int height,
                                 const LogFunc& log, const dimension::ROI& frame);

// Calibrates in the reference frame when one is set (not the whole picture),
// else in the measuring frame.
CalibrationResult calibrateFrames(std::span<const dorix::DXPointCloudData> cloud, int width, int height,
                                  const LogFunc& log, const dimension::ROI& measuring,
                                  const dimension::ROI& reference);

// The waits of a calibration run, and the context that ends them early.
struct CalibrationWaits {
  Duration settle = calib::kSettle;
  Duration staleGap = calib::kStaleGap;
  Context ctx = Context::Background();
};

// Lets the sensor settle (2 s on the clock), drops 15 stale frames 100 ms
// apart, averages 10 fresh ones and calibrates. Errors: the averaged capture's
// error unchanged, "point cloud failed: ..." wrapping the conversion's, the
// context's error when it ends a wait.
Result<std::shared_ptr<const CalibrationResult>> RunCalibration(CalibrationSensor& sensor, Clock& clock,
                                                                const LogFunc& log,
                                                                const dimension::ROI& measuring,
                                                                const dimension::ROI& reference,
                                                                const CalibrationWaits& waits = {});

// The levelling aid on one cloud of width × height points; ErrTableNotInView
// on every failure of the table fit.
Result<Level> LevelFromCloud(std::span<const dorix::DXPointCloudData> cloud, int width, int height,
                             const dimension::ROI& frame);

}  // namespace zenu::dimension
