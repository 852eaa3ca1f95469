/*
 * Measures one box on a calibrated table from a row-by-row point cloud and also provides the
 * thinning, unreadable-share and pixel-pitch helpers it uses. measureCloudIR takes each valid
 * point inside the calibration's measuring rectangle and records its height over the table plane.
 * Points near the table count as table; points well above it form an object mask. It then marks
 * blank pixels connected to the frame edge, labels and ranks the objects, and picks one. After
 * rejecting objects that run out of view or have too little depth, it finds the top, its height
 * above the local ground and its two sides, either from edges or from a rectangle. Each exit fills
 * the same MeasurementResult, which WriteJSON serialises.
 */
#include "agent/dimension/measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "agent/dimension/edges.h"
#include "agent/dimension/errors.h"
#include "base/base64.h"
#include "base/fixed.h"

namespace zenu::dimension {

namespace {

// Degrees per radian: multiply by it to get degrees, divide by it to get radians.
constexpr double kDeg = 180 / std::numbers::pi;

// Sizes are rounded half away from zero.
double round1(double v) { return std::round(v * 10) / 10; }
// One decimal, used for every size in logs, Detail and Message.
std::string f1(double v) { return FixedV(v, 1); }
// Adds "+" to zero and positive values, so a ground offset reads "+3.0" or "-3.0"; NaN gets no
// sign.
std::string signed1(double v) { return (std::signbit(v) || std::isnan(v) ? "" : "+") + FixedV(v, 1); }

// A null log function silently drops the line.
void say(const LogFunc& log, const std::string& line) {
  if (log) log(line);
}

double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A list never assigned is written as JSON null; an assigned but empty list is written as [].
void writePoints(json::Writer& w, std::string_view key, const Shared<PointList>& pts) {
  w.Key(key);
  if (!pts) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& p : *pts) w.BeginArray().Double(p[0]).Double(p[1]).Double(p[2]).EndArray();
  w.EndArray();
}

// Copies the listed pixels' points and then thins them to at most limit. Every index in idx must
// be valid in pts.
PointList pointsOf(std::span<const Point3> pts, std::span<const int> idx, size_t limit) {
  PointList out;
  out.reserve(idx.size());
  for (int i : idx) out.push_back({pts[i].x, pts[i].y, pts[i].z});
  return downsamplePoints(out, limit);
}

// The element at position ⌊q·n⌋ of the sorted values (q given as num/den).
double rankOf(std::vector<double> v, size_t num, size_t den) {
  // Takes the vector by value so nth_element does not reorder the caller's data; an empty list
  // yields 0.
  if (v.empty()) return 0;
  // The clamp keeps q = 1 in range: 10 values at 9/10 give k = 9, and 5 values at 1/2 give the
  // median at k = 2.
  const size_t k = std::min(v.size() - 1, v.size() * num / den);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// One connected group of object pixels. distance is the smallest squared distance of a pixel
// centre from the frame centre; touches is set once any pixel lies in the frame band or near an
// edge blank.
struct Object {
  std::vector<int> pixels;
  double distance = 0;
  bool touches = false;
};

// Sets Status, ErrorCode and Message, and logs the message; it never touches the point lists, so
// callers decide what stays filled.
void fail(MeasurementResult& r, std::string_view code, std::string message, const LogFunc& log) {
  r.Status = "error";
  r.ErrorCode = std::string(code);
  r.Message = std::move(message);
  say(log, "Not measured: " + r.Message);
}

}  // namespace

void MeasurementResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("width_mm", WidthMM).Field("length_mm", LengthMM).Field("height_mm", HeightMM);
  writePoints(w, "all_points", AllPoints);
  writePoints(w, "table_points", TablePoints);
  writePoints(w, "box_points", BoxPoints);
  writePoints(w, "top_points", TopPoints);
  w.Key("ir_image");
  if (IRImage) {
    // The raw 8-bit bytes are base64 encoded as they are; their shape is given only by ir_width
    // and ir_height.
    w.String(base64::Encode(std::string_view(reinterpret_cast<const char*>(IRImage->data()), IRImage->size())));
  } else {
    w.Null();
  }
  w.Field("ir_width", IRWidth).Field("ir_height", IRHeight);
  w.Field("box_center_x", BoxCenterX).Field("box_center_y", BoxCenterY).Field("box_center_z", BoxCenterZ);
  w.Field("box_angle", BoxAngle);
  w.Field("status", Status).Field("message", Message);
  if (!ErrorCode.empty()) w.Field("error_code", ErrorCode);
  if (!Detail.empty()) w.Field("detail", Detail);
  w.EndObject();
}

PointList downsamplePoints(const PointList& points, size_t limit) {
  // A limit of 0 means no thinning. Lists at or below the limit are returned as a copy.
  if (limit == 0 || points.size() <= limit) return points;
  // k = ⌈n / limit⌉ keeps ⌈n / k⌉ ≤ limit points. For example, 45,000 points with a limit of
  // 20,000 give k = 3 and keep 15,000.
  const size_t k = (points.size() + limit - 1) / limit;
  PointList out;
  out.reserve(points.size() / k + 1);
  for (size_t i = 0; i < points.size(); i += k) out.push_back(points[i]);
  return out;
}

// Fits a minimum-area rectangle to points derived from the pixel list. It counts the pixels of the
// whole picture that fall inside that rectangle and returns the share of them without depth, so
// holes inside the outline are counted.
double unreadableShare(std::span<const int> pixels, std::span<const uint8_t> valid, int width) {
  if (width <= 0 || pixels.empty()) return 0;
  const std::vector<Point2> ends = rowEnds(pixels, width);
  // A single row or column has no area: its outline holds no pixel to judge.
  if (convexHull2D(ends).size() < 3) return 0;
  const Rect2D r = MinAreaRect(ends);
  // The picture height is derived from the mask size, so valid must hold whole rows of width
  // pixels.
  const long long height = static_cast<long long>(valid.size()) / width;
  const double t = r.Angle / kDeg;
  const double s = std::sin(t), c = std::cos(t);
  // Half the diagonal plus one pixel bounds the rectangle at any angle, so the square scanned
  // around its centre always contains it.
  const double reach = 1 + std::hypot(r.Width, r.Height) / 2;
  // Truncates toward zero, then clamps to [0, hi − 1]; with hi = 0 the range collapses to 0, and
  // the loop guard skips it.
  const auto clip = [](double v, long long hi) {
    return std::clamp(static_cast<long long>(v), 0LL, std::max(0LL, hi - 1));
  };
  const long long i0 = clip(r.CenterY - reach, height), i1 = clip(r.CenterY + reach, height);
  const long long k0 = clip(r.CenterX - reach, width), k1 = clip(r.CenterX + reach, width);
  long long inside = 0, missing = 0;
  for (long long i = i0; i <= i1 && height > 0; ++i) {
    for (long long k = k0; k <= k1; ++k) {
      const double di = static_cast<double>(i) - r.CenterY, dk = static_cast<double>(k) - r.CenterX;
      // Rotates the offset into the rectangle's axes and skips pixels more than half a side away
      // along either axis.
      if (std::fabs(s * di + c * dk) > r.Height / 2 || std::fabs(c * di - s * dk) > r.Width / 2) continue;
      ++inside;
      // k is the column and i the row.
      if (!valid[static_cast<size_t>(k + width * i)]) ++missing;
    }
  }
  return inside == 0 ? 0 : static_cast<double>(missing) / static_cast<double>(inside);
}

double pixelPitch(std::span<const Point3> points, std::span<const int> pixels, int width) {
  std::vector<int> sorted(pixels.begin(), pixels.end());
  // Sorting a copy lets a pixel's right-hand neighbour be found by looking only at the next entry.
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  std::vector<double> d;
  double sumZ = 0;
  // In ascending order a pixel's right-hand neighbour, when listed, comes next.
  for (size_t k = 0; k < sorted.size(); ++k) {
    const int i = sorted[k];
    const Point3& p = points[static_cast<size_t>(i)];
    sumZ += p.z;
    // Pixels in the last column are skipped: i + 1 would be the first pixel of the next row.
    if (width <= 0 || i % width == width - 1 || k + 1 == sorted.size() || sorted[k + 1] != i + 1) continue;
    const Point3& q = points[static_cast<size_t>(i) + 1];
    // Depths of zero or less would divide by zero in the projection below.
    if (p.z <= 0 || q.z <= 0) continue;
    // Compares directions (x/z, y/z), then scales by p's depth, giving the spacing in mm at that
    // depth independent of any depth difference between the pair.
    const double dx = p.x / p.z - q.x / q.z, dy = p.y / p.z - q.y / q.z;
    d.push_back(std::sqrt(dx * dx + dy * dy) * p.z);
  }
  // The median spacing, so a few pairs across a depth jump do not move it.
  if (!d.empty()) return rankOf(std::move(d), 1, 2);
  if (pixels.empty() || width <= 0) return 0;
  // Fallback: a view 2·tan 29° wide at the mean depth, divided into width columns. At 1000 mm over
  // 20 columns this is about 55.4 mm.
  return std::tan(29 / kDeg) * 2 * (sumZ / static_cast<double>(pixels.size())) / width;
}

MeasurementResult measureCloudIR(std::span<const dorix::DXPointCloudData> cloud, std::span<const uint16_t>,
                                 int width, int height, const CalibrationResult* calibration,
                                 const LogFunc& log) {
  MeasurementResult r;
  // Without calibration it returns before any point list is filled and logs nothing.
  if (!calibration) {
    r.Status = "error";
    r.ErrorCode = std::string(code::NotCalibrated);
    r.Message = std::string(text::PleaseCalibrate);
    return r;
  }
  const CalibrationResult& cal = *calibration;
  // u and v span the table plane and give 2-D coordinates for footprints and tops; n is its
  // normal, used for the box centre and the edge fit.
  const Plane plane = cal.plane();
  const std::pair<Point3, Point3> basis = plane.Basis();
  const Point3 u = basis.first, v = basis.second;
  const Point3 n{plane.A, plane.B, plane.C};
  const ROI roi = cal.frame();
  // Decides later whether an object cut off is reported as out of view or out of the measuring
  // frame.
  const bool wholeFrame = roi.Whole();

  // A picture of no size (or one too large to index) holds no pixel.
  const bool sized = width > 0 && height > 0 &&
                     static_cast<long long>(width) * height < std::numeric_limits<int>::max();
  // An unusable size makes N zero, so every per-pixel buffer below is empty and no object can be
  // found.
  const int W = sized ? width : 0, H = sized ? height : 0;
  const PixelRect pr = sized ? roi.pixels(W, H) : PixelRect{};
  r.frame = {pr.x0, pr.y0, pr.x1, pr.y1};
  const size_t N = static_cast<size_t>(W) * static_cast<size_t>(H);

  std::vector<Point3> pts(N);
  std::vector<double> heights(N, 0.0);
  std::vector<uint8_t> valid(N, 0), mask(N, 0);
  size_t allCount = 0, tableCount = 0;
  for (int y = pr.y0; y < pr.y1; ++y) {
    for (int x = pr.x0; x < pr.x1; ++x) {
      const size_t i = static_cast<size_t>(x) + static_cast<size_t>(W) * y;
      // A cloud shorter than width × height simply leaves the missing pixels invalid.
      if (i >= cloud.size()) continue;
      const auto& c = cloud[i];
      if (!pointValid(c.X, c.Y, c.Z)) continue;
      const Point3 p{c.X, c.Y, c.Z};
      pts[i] = p;
      valid[i] = 1;
      ++allCount;
      // Heights are signed: points below the table are neither table nor object.
      const double h = plane.Distance(p);
      heights[i] = h;
      // Only points between the table band and kMinObjectHeightMM are neither table nor object;
      // the rest are split by these two tests.
      if (std::fabs(h) < measure::kTableMM) {
        ++tableCount;
      } else if (h > kMinObjectHeightMM) {
        mask[i] = 1;
      }
    }
  }
  // The view's point sets, thinned as they are gathered: every k-th point
  // of each, k = ⌈n / limit⌉.
  {
    // A step of 1 keeps everything when the count is within the limit.
    const auto step = [](size_t count, size_t limit) { return count > limit ? (count + limit - 1) / limit : size_t{1}; };
    const size_t kAll = step(allCount, measure::kMaxAllPoints), kTable = step(tableCount, measure::kMaxTablePoints);
    PointList all, table;
    all.reserve(allCount / kAll + 1);
    table.reserve(tableCount / kTable + 1);
    size_t na = 0, nt = 0;
    for (int y = pr.y0; y < pr.y1; ++y) {
      for (int x = pr.x0; x < pr.x1; ++x) {
        const size_t i = static_cast<size_t>(x) + static_cast<size_t>(W) * y;
        if (i >= cloud.size() || !valid[i]) continue;
        const Point3& p = pts[i];
        // The counter is tested before it increments, so the first point is always kept.
        if (na++ % kAll == 0) all.push_back({p.x, p.y, p.z});
        // The short-circuit means nt advances only for table points, so table thinning uses table
        // indices.
        if (std::fabs(heights[i]) < measure::kTableMM && nt++ % kTable == 0) table.push_back({p.x, p.y, p.z});
      }
    }
    r.AllPoints = std::move(all);
    r.TablePoints = std::move(table);
  }

  // Pixels without depth joined to the frame's edge through pixels without
  // depth: the picture's blank rows and cropped corners. An object next to
  // them runs out of what the camera sees.
  std::vector<uint8_t> edgeBlank(N, 0);
  {
    std::vector<int> stack;
    // Only invalid pixels not yet marked are pushed, which keeps each pixel on the stack at most
    // once.
    const auto seed = [&](int x, int y) {
      const size_t i = static_cast<size_t>(x) + static_cast<size_t>(W) * y;
      if (!valid[i] && !edgeBlank[i]) {
        edgeBlank[i] = 1;
        stack.push_back(static_cast<int>(i));
      }
    };
    // Seeds the four borders of the measuring rectangle; a rectangle of zero size seeds nothing.
    for (int x = pr.x0; x < pr.x1; ++x) {
      seed(x, pr.y0);
      seed(x, pr.y1 - 1);
    }
    for (int y = pr.y0; y < pr.y1; ++y) {
      seed(pr.x0, y);
      seed(pr.x1 - 1, y);
    }
    // An 8-connected flood fill kept inside the measuring rectangle: blanks reach inward only
    // through other blanks.
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      const int x = i % W, y = i / W;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < pr.x0 || nx >= pr.x1 || ny < pr.y0 || ny >= pr.y1) continue;
          seed(nx, ny);
        }
      }
    }
  }
  // Looks for an edge blank in the (2·kFrameBand + 1)² window, which is 5 × 5 pixels, clipped to
  // the frame.
  const auto nearBlank = [&](int x, int y) {
    for (int dy = -measure::kFrameBand; dy <= measure::kFrameBand; ++dy) {
      for (int dx = -measure::kFrameBand; dx <= measure::kFrameBand; ++dx) {
        const int nx = x + dx, ny = y + dy;
        if (nx < pr.x0 || nx >= pr.x1 || ny < pr.y0 || ny >= pr.y1) continue;
        if (edgeBlank[static_cast<size_t>(nx) + static_cast<size_t>(W) * ny]) return true;
      }
    }
    return false;
  };

  const Components comps = labelComponents(mask, W, H);
  // Maps a component label to its index in objects, or −1 when it has fewer than kMinObjectPixels
  // pixels.
  std::vector<int> slot(comps.sizes.size(), -1);
  std::vector<Object> objects;
  for (size_t k = 0; k < comps.sizes.size(); ++k) {
    if (comps.sizes[k] >= measure::kMinObjectPixels) {
      slot[k] = static_cast<int>(objects.size());
      objects.emplace_back();
      objects.back().pixels.reserve(static_cast<size_t>(comps.sizes[k]));
      // Starts at infinity so the first pixel's distance always replaces it.
      objects.back().distance = std::numeric_limits<double>::infinity();
    }
  }
  const double mx = (pr.x0 + pr.x1) / 2.0, my = (pr.y0 + pr.y1) / 2.0;
  for (size_t i = 0; i < comps.labels.size(); ++i) {
    const int l = comps.labels[i];
    // Negative labels are pixels outside the mask.
    if (l < 0 || slot[static_cast<size_t>(l)] < 0) continue;
    Object& o = objects[static_cast<size_t>(slot[static_cast<size_t>(l)])];
    const int x = static_cast<int>(i % static_cast<size_t>(W)), y = static_cast<int>(i / static_cast<size_t>(W));
    o.pixels.push_back(static_cast<int>(i));
    // Measures from pixel centres, hence the + 0.5.
    const double dx = x + 0.5 - mx, dy = y + 0.5 - my;
    o.distance = std::min(o.distance, dx * dx + dy * dy);
    if (!o.touches) {
      // Evaluated only until true, because the window search is costly.
      o.touches = x < pr.x0 + measure::kFrameBand || y < pr.y0 + measure::kFrameBand ||
                  x >= pr.x1 - measure::kFrameBand || y >= pr.y1 - measure::kFrameBand || nearBlank(x, y);
    }
  }
  r.blobs = static_cast<int>(objects.size());
  say(log, fmt::format("Table pts: {}, object blobs: {}", tableCount, objects.size()));
  // Table and all-point lists stay filled on this error; box and top lists do not.
  if (objects.empty()) {
    fail(r, code::NoObject, text::NoObject(), log);
    return r;
  }

  // The nearest object first, the larger one on a tie; the stable sort keeps label order for equal
  // pairs.
  std::stable_sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.pixels.size() > b.pixels.size();
  });
  const auto heightsOf = [&](std::span<const int> px) {
    std::vector<double> hs;
    hs.reserve(px.size());
    for (int i : px) hs.push_back(heights[static_cast<size_t>(i)]);
    return hs;
  };
  const auto planeCoords = [&](std::span<const int> px) {
    std::vector<Point2> out;
    out.reserve(px.size());
    for (int i : px) out.push_back({dot(pts[static_cast<size_t>(i)], u), dot(pts[static_cast<size_t>(i)], v)});
    return out;
  };
  // If no object counts as large, the nearest one is measured.
  size_t chosen = 0;
  for (size_t k = 0; k < objects.size(); ++k) {
    const Object& o = objects[k];
    // An object touching the frame counts as large so it is picked and then reported out of view,
    // rather than a smaller object being measured in its place.
    bool large = o.touches;
    if (!large) {
      const Rect2D fp = MinAreaRect(planeCoords(o.pixels));
      // Adds one pitch to the footprint's Height side before comparing it with kLargeMM, as is
      // done for the measured sides.
      large = fp.Height + pixelPitch(pts, o.pixels, W) >= measure::kLargeMM;
    }
    if (!large) large = rankOf(heightsOf(o.pixels), 9, 10) >= measure::kLargeMM;
    if (large) {
      chosen = k;
      break;
    }
  }
  Object& obj = objects[chosen];
  // The object's pixels move into the result, leaving obj.pixels empty.
  r.objIdx = std::move(obj.pixels);
  // Filled before the checks below, so out-of-view and unreadable results still show the object.
  r.BoxPoints = pointsOf(pts, r.objIdx, measure::kMaxBoxPoints);

  if (obj.touches) {
    fail(r, code::OutOfView, std::string(wholeFrame ? text::OutOfView : text::OutOfFrame), log);
    return r;
  }
  const double share = unreadableShare(r.objIdx, valid, W);
  if (share > measure::kMaxUnreadable) {
    fail(r, code::UnreadableTop, text::UnreadableTop(share * 100), log);
    return r;
  }

  // The top: the pixels near the object's 90th-percentile height, and the
  // plane most of them lie on.
  const double p90 = rankOf(heightsOf(r.objIdx), 9, 10);
  // Candidates lie within kTopBandMM of the 90th-percentile height, so a few raised points cannot
  // set the top.
  std::vector<int> cand;
  for (int i : r.objIdx) {
    if (std::fabs(heights[static_cast<size_t>(i)] - p90) < measure::kTopBandMM) cand.push_back(i);
  }
  // Fewer than kMinTopPoints candidates end the measurement with no_object top surface.
  if (static_cast<int>(cand.size()) < measure::kMinTopPoints) {
    fail(r, code::NoTopSurface, std::string(text::NoTopSurface), log);
    return r;
  }
  {
    std::vector<Point3> cp;
    cp.reserve(cand.size());
    for (int i : cand) cp.push_back(pts[static_cast<size_t>(i)]);
    // Inlier indices refer to cp, and so to cand, and are mapped back to pixel indices below.
    const RansacResult top = RansacPlane(cp, measure::kTopIterations, measure::kTopInlierMM);
    // If the fit keeps too few inliers, all candidates are used as the top.
    if (static_cast<int>(top.inliers.size()) >= measure::kMinTopPoints) {
      std::vector<int> onTop;
      onTop.reserve(top.inliers.size());
      for (int k : top.inliers) onTop.push_back(cand[static_cast<size_t>(k)]);
      r.topIdx = std::move(onTop);
    } else {
      r.topIdx = std::move(cand);
    }
  }
  say(log, fmt::format("Box top: ~{} mm above table, {} top points", f1(p90), r.topIdx.size()));

  // The top's height from its inner half: the rim may be rounded or mixed
  // with the side faces.
  const std::vector<Point2> topUV = planeCoords(r.topIdx);
  {
    // topUV holds at least kMinTopPoints points here, so the mean never divides by zero.
    double cu = 0, cv = 0;
    for (const Point2& p : topUV) {
      cu += p.x;
      cv += p.y;
    }
    cu /= static_cast<double>(topUV.size());
    cv /= static_cast<double>(topUV.size());
    std::vector<std::pair<double, double>> byDist;  // squared distance, height
    byDist.reserve(topUV.size());
    for (size_t k = 0; k < topUV.size(); ++k) {
      const double du = topUV[k].x - cu, dv = topUV[k].y - cv;
      byDist.emplace_back(du * du + dv * dv, heights[static_cast<size_t>(r.topIdx[k])]);
    }
    // After nth_element the first half holds the points nearest the centroid: 40 top points keep
    // the 20 innermost, and their median height becomes topMM.
    const size_t half = byDist.size() / 2;
    std::nth_element(byDist.begin(), byDist.begin() + static_cast<std::ptrdiff_t>(half), byDist.end());
    std::vector<double> inner;
    inner.reserve(half);
    for (size_t k = 0; k < half; ++k) inner.push_back(byDist[k].second);
    r.topMM = rankOf(std::move(inner), 1, 2);
  }

  const PixelRect measuring{pr.x0, pr.y0, pr.x1, pr.y1};
  const Ground ground = localGround(heights, valid, mask, r.objIdx, W, H, measuring);
  // The local ground is subtracted only with enough samples and at most kMaxGroundMM from the
  // plane; otherwise the calibrated plane itself is the ground.
  const double g = ground.samples >= edge::kGroundMinSamples && std::fabs(ground.heightMM) <= measure::kMaxGroundMM
                       ? ground.heightMM
                       : 0;
  r.groundMM = g;
  const double S = r.topMM - g;
  // S is the height above the local ground; the calibration's offset is added only to the reported
  // height.
  double boxH = S + cal.heightOffsetMM();
  {
    std::vector<double> zs;
    zs.reserve(r.topIdx.size());
    for (int i : r.topIdx) zs.push_back(pts[static_cast<size_t>(i)].z);
    // The median depth of the top, passed to the side correction.
    r.zTop = rankOf(std::move(zs), 1, 2);
  }

  const Rect2D rect = MinAreaRect(topUV);
  const double pitch = pixelPitch(pts, r.topIdx, W);
  say(log, fmt::format("Top rect {} x {} mm + pitch {:.2f} mm, height {} mm", f1(rect.Width), f1(rect.Height),
                       pitch, f1(boxH)));
  // The rectangle spans point centres at pixel centres; one pitch adds half a pixel beyond each
  // end.
  double sw = rect.Width + pitch, sl = rect.Height + pitch;
  const std::string rectText = fmt::format("rect {} x {}", f1(sw), f1(sl));

  const EdgeFinder finder = depthEdges(heights, valid, W, H, r.topMM, g);
  const double topMM = r.topMM;
  // Tests whether a pixel lies in the picture, has depth and is within the top band; it captures
  // locals by reference and is used only during edgeMeasure.
  const OnTopTest onTop = [&](int col, int row) {
    if (col < 0 || row < 0 || col >= W || row >= H) return false;
    const size_t i = static_cast<size_t>(col) + static_cast<size_t>(W) * row;
    return valid[i] && std::fabs(heights[i] - topMM) < measure::kTopBandMM;
  };
  const edgeFit ef = edgeMeasure(finder, W, H, pts, r.topIdx, S, onTop, n);
  std::string how;
  // Edge sizes replace the rectangle's only when both agree within kEdgeAgreeMM; Detail records
  // which path was taken and why.
  if (ef.OK && std::fabs(ef.W - sw) <= measure::kEdgeAgreeMM && std::fabs(ef.L - sl) <= measure::kEdgeAgreeMM) {
    how = fmt::format("edges {} x {} (sides {}/{}/{}/{}, {} samples); {}", f1(ef.W), f1(ef.L), f1(ef.Sides[0]),
                      f1(ef.Sides[1]), f1(ef.Sides[2]), f1(ef.Sides[3]), ef.Samples, rectText);
    sw = ef.W;
    sl = ef.L;
  } else if (ef.OK) {
    how = fmt::format("edges {} x {} disagree; {}", f1(ef.W), f1(ef.L), rectText);
  } else {
    how = fmt::format("edges not used ({}); {}", ef.Reason, rectText);
  }
  r.Detail = fmt::format("{}; height {} above the local table ({} mm off the calibrated plane, {} px)", how, f1(S),
                         signed1(g), ground.samples);
  say(log, r.Detail);
  // Kept before any box correction, so the uncorrected sides can still be read.
  r.sideW = sw;
  r.sideL = sl;

  // Only a correction that passes its check is applied: one that does not
  // would turn every size into Inf or NaN.
  if (cal.Box && !cal.Box->Check()) {
    // Each side is corrected at the top's median depth; the height is corrected from S before the
    // offset is added again.
    sw = cal.Box->side(sw, r.zTop);
    sl = cal.Box->side(sl, r.zTop);
    boxH = cal.Box->height(S) + cal.heightOffsetMM();
    say(log, fmt::format("Box correction: {} x {} x {} mm", f1(sw), f1(sl), f1(boxH)));
  }

  r.rect = rect;
  r.hasRect = true;
  r.TopPoints = pointsOf(pts, r.topIdx, measure::kMaxTopPoints);

  const double t = rect.Angle / kDeg;
  // The mid-height point is the rectangle centre along u and v plus boxH / 2 − D along the normal.
  const double lift = boxH / 2 - plane.D;
  r.BoxCenterX = rect.CenterX * u.x + rect.CenterY * v.x + lift * n.x;
  r.BoxCenterY = rect.CenterX * u.y + rect.CenterY * v.y + lift * n.y;
  r.BoxCenterZ = rect.CenterX * u.z + rect.CenterY * v.z + lift * n.z;
  // The rectangle's angle axis, cos t·u + sin t·v, is projected onto the camera's x–y plane and
  // reported in degrees.
  r.BoxAngle = std::atan2(std::cos(t) * u.y + std::sin(t) * v.y, std::cos(t) * u.x + std::sin(t) * v.x) * kDeg;

  // Fails only when all three sizes are below kMinSideMM; a flat but wide box is still measured.
  if (sw < kMinSideMM && sl < kMinSideMM && boxH < kMinSideMM) {
    fail(r, code::TooSmall, text::TooSmall(sw, sl, boxH), log);
    return r;
  }
  // Rounds half away from zero at one decimal, so 0.25 becomes 0.3 and −0.25 becomes −0.3.
  r.WidthMM = round1(sw);
  r.LengthMM = round1(sl);
  r.HeightMM = round1(boxH);
  r.Status = "ok";
  r.Message = fmt::format("{} x {} x {} mm", f1(r.WidthMM), f1(r.LengthMM), f1(r.HeightMM));
  say(log, fmt::format("Result: W={} L={} H={} mm", f1(r.WidthMM), f1(r.LengthMM), f1(r.HeightMM)));
  return r;
}

}  // namespace zenu::dimension
