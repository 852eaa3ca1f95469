// Box measurement: finds the box standing on the calibrated table in one point
// cloud and measures its top's two sides and its height above the table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/dimension/calibration.h"
#include "agent/dimension/geometry.h"
#include "agent/dimension/presets.h"
#include "base/json.h"
#include "dorix/point.h"

namespace zenu::dimension {

// The limits of the measurement.
namespace measure {
inline constexpr double kTableMM = 15;          // |height| below this: a table point
inline constexpr int kMinObjectPixels = 30;     // smaller objects are ignored
inline constexpr int kFrameBand = 2;            // px from the frame: the object touches it
inline constexpr double kLargeMM = 50;          // footprint side or p90 height of a large object
inline constexpr double kMaxUnreadable = 0.3;   // share of the outline without depth
inline constexpr double kTopBandMM = 15;        // top candidates: within this of the p90 height
inline constexpr int kMinTopPoints = 30;
inline constexpr int kTopIterations = 300;
inline constexpr double kTopInlierMM = 10;
inline constexpr double kMaxGroundMM = 25;      // a local ground beyond this is not used
inline constexpr double kEdgeAgreeMM = 15;      // edges within this of the rectangle are used
inline constexpr size_t kMaxAllPoints = 50000;
inline constexpr size_t kMaxTablePoints = 20000;
inline constexpr size_t kMaxBoxPoints = 20000;
inline constexpr size_t kMaxTopPoints = 10000;
}  // namespace measure

using PointList = std::vector<std::array<double, 3>>;

// A value that copies of a result share: copying a result copies a pointer,
// never the points. Empty until assigned; a held value is never changed, only
// replaced, so results may be read on several tasks at once.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T v) : p_(std::make_shared<const T>(std::move(v))) {}  // NOLINT: assigned like the value
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T* get() const { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::shared_ptr<const T> p_;
};

// A list that copies of a result share, read like a const vector; empty until
// assigned, and never changed after (only replaced).
template <class T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(std::vector<T> v)  // NOLINT: assigned like the vector
      : p_(v.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(v))) {}
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T* data() const { return p_ ? p_->data() : nullptr; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](size_t i) const { return (*p_)[i]; }
  std::span<const T> span() const { return {data(), size()}; }
  // The shared buffer itself (null when empty): copies report the same one.
  const std::vector<T>* buffer() const { return p_.get(); }

 private:
  std::shared_ptr<const std::vector<T>> p_;
};

// One measurement. JSON keys in field order; error_code and detail are left
// out when empty, a point list never filled is null, ir_image is base64.
// Fields without a key stay out of the JSON form. The point lists, the
// infrared image and the cloud are shared by copies (see Shared).
struct MeasurementResult {
  double WidthMM = 0;   // shorter side of the top, 0.1 mm; 0 unless "ok"
  double LengthMM = 0;  // longer side
  double HeightMM = 0;  // height above the table
  Shared<PointList> AllPoints;    // every valid point of the frame, at most 50,000
  Shared<PointList> TablePoints;  // within 15 mm of the table, at most 20,000
  Shared<PointList> BoxPoints;    // the chosen object, at most 20,000
  Shared<PointList> TopPoints;    // its top, at most 10,000
  Shared<std::vector<uint8_t>> IRImage;  // 8-bit infrared, filled by the live loop
  int IRWidth = 0;
  int IRHeight = 0;
  double BoxCenterX = 0, BoxCenterY = 0, BoxCenterZ = 0;  // halfway up the box, camera frame
  double BoxAngle = 0;   // the top's longer side in the picture's x–y plane, degrees
  std::string Status;    // "ok" or "error"
  std::string Message;
  std::string ErrorCode;
  std::string Detail;    // how the sizes were obtained
  SharedList<dorix::DXPointCloudData> Cloud;  // filled by the live loop
  int CloudWidth = 0;
  int CloudHeight = 0;
  // Set by preset application while presets are on; none otherwise.
  std::optional<PresetMatch> Preset;

  SharedList<int> objIdx;  // pixel indices of the chosen object
  SharedList<int> topIdx;  // of its top points
  Rect2D rect;              // the top in table-plane coordinates, mm
  double sideW = 0;         // sides after the edges, before the box correction
  double sideL = 0;
  double topMM = 0;         // top height over the calibrated plane, before the local ground
  double groundMM = 0;      // the local ground taken off it (0 when not counted)
  double zTop = 0;          // median depth of the top
  int blobs = 0;            // objects found
  bool hasRect = false;     // the top was measured
  std::array<int, 4> frame{};  // measuring rectangle x0, y0, x1, y1, px

  void WriteJSON(json::Writer& w) const;
};

// Measures the box in a cloud of width × height points (row by row). The
// infrared samples take no part. Never fails: every outcome is a result. A
// pure function; calibration may be null (not calibrated).
MeasurementResult measureCloudIR(std::span<const dorix::DXPointCloudData> cloud,
                                 std::span<const uint16_t> infrared, int width, int height,
                                 const CalibrationResult* calibration, const LogFunc& log);

// The share of pixels without depth inside the outline of an object's
// pixels; 0 for an outline without area.
double unreadableShare(std::span<const int> pixels, std::span<const uint8_t> valid, int width);

// The median spacing in mm of horizontally neighbouring pixels of the list;
// without pairs the pitch of a 58° camera at the pixels' mean depth.
double pixelPitch(std::span<const Point3> points, std::span<const int> pixels, int width);

// Every k-th point from the first, k = ⌈n / limit⌉, when there are more than limit.
PointList downsamplePoints(const PointList& points, size_t limit);

}  // namespace zenu::dimension
