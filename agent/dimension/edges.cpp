// Built with -ffp-contract=off like the rest of the package: an edge sample
// just at a threshold must fall on the same side everywhere.
#include "agent/dimension/edges.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "agent/dimension/random.h"
#include "base/fixed.h"
#include "base/numeric.h"

namespace zenu::dimension {

namespace edge_reason {
// Sides and corners in these messages are numbered from 1, since edgeMeasure passes i + 1 and k +
// 1.
std::string NotOnLine(int side, int inliers, int samples) {
  return fmt::format("edge {}: {} of {} samples on a line", side, inliers, samples);
}
std::string CornerFar(int corner) { return fmt::format("corner {} far from the outline", corner); }
std::string NoRay(int corner) { return fmt::format("no ray at corner {}", corner); }
std::string CornerAngle(double degrees) { return fmt::format("corner angle {}°", FixedV(degrees, 0)); }
std::string OppositeSides(double s1, double s3, double s2, double s4) {
  return fmt::format("opposite sides differ ({}/{}, {}/{} mm)", FixedV(s1, 0), FixedV(s3, 0), FixedV(s2, 0),
                     FixedV(s4, 0));
}
}  // namespace edge_reason

namespace {

// Degrees per radian: edgeMeasure divides the rectangle's angle by it and multiplies acos results
// by it.
constexpr double kDeg = 180 / std::numbers::pi;

// Pixel constants are given for a 640-wide picture, so a 1280-wide picture gives 2 and doubles
// them.
double scaleOf(int width) { return width / 640.0; }

// A pixel count scaled to the picture, rounded half away from zero.
int scaledPx(double px640, double s) { return static_cast<int>(std::round(px640 * s)); }

// The pixel nearest to a picture point (halves away from zero); none far off
// the integers.
std::optional<std::pair<int, int>> pixelAt(double x, double y) {
  // If either coordinate fails to round there is no pixel, so isTop treats that point as off the
  // top.
  const auto c = CheckedRound<int>(x), r = CheckedRound<int>(y);
  if (!c || !r) return std::nullopt;
  return std::pair{*c, *r};
}

}  // namespace

// ---- Pixel sets

std::vector<Point2> rowEnds(std::span<const int> pixels, int width) {
  // Reduces pixel indices to the leftmost and rightmost pixel of each occupied row, in row order,
  // which gives the outline that MinAreaRect fits. Negative indices are skipped, and a row with
  // one pixel gives two equal points. Example: with width 10, pixels 12, 15 and 31 give (2,1),
  // (5,1), (1,3), (1,3).
  std::vector<Point2> out;
  if (width <= 0) return out;
  int rowMin = std::numeric_limits<int>::max(), rowMax = -1;
  for (int p : pixels) {
    if (p < 0) continue;
    rowMin = std::min(rowMin, p / width);
    rowMax = std::max(rowMax, p / width);
  }
  // No non-negative pixel was found, so the result is empty.
  if (rowMax < 0) return out;
  const size_t rows = static_cast<size_t>(rowMax - rowMin) + 1;
  // Rows are counted from rowMin, so the arrays cover only the occupied band; a right value of -1
  // marks a row with no pixel.
  std::vector<int> left(rows, std::numeric_limits<int>::max()), right(rows, -1);
  for (int p : pixels) {
    if (p < 0) continue;
    const size_t r = static_cast<size_t>(p / width - rowMin);
    left[r] = std::min(left[r], p % width);
    right[r] = std::max(right[r], p % width);
  }
  out.reserve(2 * rows);
  for (size_t r = 0; r < rows; ++r) {
    if (right[r] < 0) continue;
    const double row = static_cast<double>(rowMin) + static_cast<double>(r);
    out.push_back({static_cast<double>(left[r]), row});
    out.push_back({static_cast<double>(right[r]), row});
  }
  return out;
}

namespace {

// Counts of set pixels in any square of a mask, from one pass over it.
class SummedArea {
 public:
  // sat_ has a leading zero row and column, so entry (i+1, j+1) holds the set pixels in rows 0..i
  // and columns 0..j. Each row adds its running count to the entry above it, and pixels past the
  // end of the mask count as unset.
  SummedArea(std::span<const uint8_t> mask, int width, int height)
      : w_(width), h_(height), sat_((static_cast<size_t>(width) + 1) * (static_cast<size_t>(height) + 1), 0) {
    const size_t stride = static_cast<size_t>(w_) + 1;
    for (size_t i = 0; i < static_cast<size_t>(h_); ++i) {
      int64_t run = 0;
      for (size_t j = 0; j < static_cast<size_t>(w_); ++j) {
        const size_t k = i * static_cast<size_t>(w_) + j;
        run += k < mask.size() && mask[k] != 0;
        sat_[(i + 1) * stride + j + 1] = sat_[i * stride + j + 1] + run;
      }
    }
  }
  // Set pixels in columns j-r..j+r and rows i-r..i+r, clipped to the mask.
  int64_t around(int j, int i, int r) const {
    const size_t stride = static_cast<size_t>(w_) + 1;
    // Clipping makes a window that is partly outside count only its inside part. r1 and c1 are one
    // past the last row and column, so four lookups give the count. Example: i=0, r=2, h=10 covers
    // rows 0..2.
    const size_t r0 = static_cast<size_t>(std::max(0, i - r)), r1 = static_cast<size_t>(std::min(i + r, h_ - 1)) + 1;
    const size_t c0 = static_cast<size_t>(std::max(0, j - r)), c1 = static_cast<size_t>(std::min(j + r, w_ - 1)) + 1;
    return sat_[r1 * stride + c1] - sat_[r0 * stride + c1] - sat_[r1 * stride + c0] + sat_[r0 * stride + c0];
  }

 private:
  int w_, h_;
  std::vector<int64_t> sat_;
};

}  // namespace

// A result pixel is 1 when any set pixel lies in the (2r+1)-square around it. A negative r acts as
// 0, which just turns the mask into 0/1, and a non-positive size gives an empty mask.
std::vector<uint8_t> dilateMask(std::span<const uint8_t> mask, int width, int height, int r) {
  if (width <= 0 || height <= 0) return {};
  r = std::max(r, 0);
  const SummedArea sum(mask, width, height);
  std::vector<uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) out[static_cast<size_t>(i) * width + j] = sum.around(j, i, r) > 0;
  }
  return out;
}

// Estimates the ground height near a box as the median of heights in a ring. The ring holds pixels
// within mo of a box pixel but more than mi from any box or object pixel, inside measuring, valid,
// and with |height| below kGroundMaxMM. With fewer than kGroundMinSamples samples the result is
// {0, n}.
Ground localGround(std::span<const double> heights, std::span<const uint8_t> valid,
                   std::span<const uint8_t> objectMask, std::span<const int> boxPixels, int width, int height,
                   const PixelRect& measuring) {
  if (width <= 0 || height <= 0) return {};
  const double s = scaleOf(width);
  const int mi = std::max(1, scaledPx(edge::kGroundInner, s));
  // mo is kept at least two beyond mi, so the ring is always at least two pixels wide.
  const int mo = std::max(mi + 2, scaledPx(edge::kGroundOuter, s));
  const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);

  int minX = width, maxX = -1, minY = height, maxY = -1;
  for (int p : boxPixels) {
    if (p < 0 || static_cast<size_t>(p) >= total) continue;
    minX = std::min(minX, p % width), maxX = std::max(maxX, p % width);
    minY = std::min(minY, p / width), maxY = std::max(maxY, p / width);
  }
  // No box pixel lies within the picture, so the default Ground is returned.
  if (maxX < 0) return {};

  // Only the box's window is worked on. A sample lies within the outer margin
  // of a box pixel, so at least the inner margin inside the window: objects
  // beyond the window cannot reach it.
  const int grow = mi + mo;
  const int wx0 = std::max(0, minX - grow), wx1 = std::min(width - 1, maxX + grow);
  const int wy0 = std::max(0, minY - grow), wy1 = std::min(height - 1, maxY + grow);
  const int ww = wx1 - wx0 + 1, wh = wy1 - wy0 + 1;
  const size_t wn = static_cast<size_t>(ww) * static_cast<size_t>(wh);
  std::vector<uint8_t> box(wn, 0), objects(wn, 0);
  for (int p : boxPixels) {
    if (p < 0 || static_cast<size_t>(p) >= total) continue;
    box[static_cast<size_t>(p / width - wy0) * ww + static_cast<size_t>(p % width - wx0)] = 1;
  }
  for (int y = wy0; y <= wy1; ++y) {
    for (int x = wx0; x <= wx1; ++x) {
      const size_t g = static_cast<size_t>(y) * width + x;
      if (g < objectMask.size() && objectMask[g] != 0) objects[static_cast<size_t>(y - wy0) * ww + (x - wx0)] = 1;
    }
  }
  // The three dilations, read straight from one summed-area table per mask.
  const SummedArea boxSum(box, ww, wh), objectSum(objects, ww, wh);
  std::vector<double> samples;
  // The x1 and y1 of measuring are exclusive bounds.
  for (int y = std::max(wy0, measuring.y0); y <= std::min(wy1, measuring.y1 - 1); ++y) {
    for (int x = std::max(wx0, measuring.x0); x <= std::min(wx1, measuring.x1 - 1); ++x) {
      const size_t g = static_cast<size_t>(y) * width + x;
      if (g >= valid.size() || g >= heights.size() || valid[g] == 0) continue;
      // The test is negated so that NaN heights are dropped as well.
      if (!(std::fabs(heights[g]) < edge::kGroundMaxMM)) continue;
      const int lx = x - wx0, ly = y - wy0;
      // Distances are square (Chebyshev): the outer square must touch the box, and the inner
      // square must miss both the box and the objects.
      if (boxSum.around(lx, ly, mo) == 0 || boxSum.around(lx, ly, mi) != 0 || objectSum.around(lx, ly, mi) != 0) {
        continue;
      }
      samples.push_back(heights[g]);
    }
  }
  const int n = static_cast<int>(samples.size());
  if (n < edge::kGroundMinSamples) return {0, n};
  // nth_element puts the upper median at n/2, so with 4 samples index 2 is taken rather than the
  // mean of the middle two.
  auto mid = samples.begin() + n / 2;
  std::nth_element(samples.begin(), mid, samples.end());
  return {*mid, n};
}

// ---- Edge finding

std::optional<double> bilinear(std::span<const double> values, std::span<const uint8_t> valid, int width,
                               int height, double x, double y) {
  // Written so that a value that is not a number fails too.
  if (!(x >= 0 && y >= 0 && x < width - 1 && y < height - 1)) return std::nullopt;
  // The x < width-1 bound keeps ix+1 inside a row. Invalid or out-of-range neighbours are dropped
  // and the rest renormalised, so at least half the weight must be valid. Example: at x=2.25 the
  // weights are 0.75 and 0.25, and if the left pixel is invalid the value is dropped. An empty
  // valid span counts every pixel as valid.
  const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
  const double fx = x - ix, fy = y - iy;
  const size_t w = static_cast<size_t>(width);
  const size_t idx[4] = {static_cast<size_t>(iy) * w + ix, static_cast<size_t>(iy) * w + ix + 1,
                         static_cast<size_t>(iy + 1) * w + ix, static_cast<size_t>(iy + 1) * w + ix + 1};
  const double wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  double sum = 0, weights = 0;
  for (int k = 0; k < 4; ++k) {
    if (idx[k] >= values.size()) continue;
    if (!valid.empty() && (idx[k] >= valid.size() || valid[idx[k]] == 0)) continue;
    sum += values[idx[k]] * wt[k];
    weights += wt[k];
  }
  if (!(weights >= 0.5)) return std::nullopt;
  return sum / weights;
}

// Returns a finder that walks from (x, y) along (nx, ny) and gives the distance where the height
// first drops through a threshold. The threshold is midway between top and ground, or, when face
// exceeds the scaled kFaceVisible, it is high: top minus the larger of kRimShare of the height and
// kRimMinMM.
EdgeFinder depthEdges(std::span<const double> heights, std::span<const uint8_t> valid, int width, int height,
                      double top, double ground) {
  const double s = scaleOf(width);
  const double mid = (top + ground) / 2;
  const double high = top - std::max(edge::kRimShare * (top - ground), edge::kRimMinMM);
  return [=](double x, double y, double nx, double ny, double face) -> std::optional<double> {
    // With a side face in view the step starts at the top's rim.
    const double h = face > edge::kFaceVisible * s ? high : mid;
    const double from = edge::kWalkFrom * s, to = edge::kWalkTo * s;
    std::optional<double> prev;
    double prevT = 0;
    // Steps of kWalkStep run from the scaled kWalkFrom to the scaled kWalkTo, and the crossing is
    // interpolated within a step. Example: with step 1, prev 50 at t=3, cur 10 and h 30, the
    // result is 3 + 20/40 = 3.5.
    for (int k = 0;; ++k) {
      const double t = from + edge::kWalkStep * k;
      if (t > to) break;
      const std::optional<double> cur = bilinear(heights, valid, width, height, x + t * nx, y + t * ny);
      if (cur && prev && *prev >= h && *cur < h) {
        return prevT + edge::kWalkStep * (*prev - h) / (*prev - *cur);
      }
      prev = cur;  // a gap breaks the pairing
      prevT = t;
    }
    return std::nullopt;
  };
}

// Each of kLineIterations random point pairs, drawn from a SplitMix64 seeded with seed, proposes a
// line. The line with the most points within threshold wins, and its inliers are refit through
// their centroid. The result is a*x + b*y = c with (a, b) a unit normal. Fewer than 2 points, or
// no proposal with more than one inlier, gives ok false.
LineFit ransacLine2D(std::span<const Point2> points, uint64_t seed, double threshold) {
  const size_t n = points.size();
  if (n < 2) return {};
  SplitMix64 rng(seed);
  int best = 0;
  double bnx = 0, bny = 0, bc = 0;
  for (int it = 0; it < edge::kLineIterations; ++it) {
    const size_t i = rng.Below(n), j = rng.Below(n);
    if (i == j) continue;
    const double dx = points[j].x - points[i].x, dy = points[j].y - points[i].y;
    const double len = std::sqrt(dx * dx + dy * dy);
    // Pairs closer than kLineMinGap would give an unsteady normal and are skipped; the negated
    // test skips NaN too.
    if (!(len >= edge::kLineMinGap)) continue;
    const double nx = dy / len, ny = -dx / len;
    const double c = nx * points[i].x + ny * points[i].y;
    int count = 0;
    for (const Point2& p : points) count += std::fabs(nx * p.x + ny * p.y - c) < threshold;
    // Only a strictly larger count replaces the best, so the first proposal wins a tie, and a
    // given seed always gives the same line.
    if (count > best) best = count, bnx = nx, bny = ny, bc = c;
  }
  if (best <= 1) return {best, false, 0, 0, 0};

  // Refit along the principal axis of the inliers.
  double mx = 0, my = 0;
  int m = 0;
  for (const Point2& p : points) {
    if (std::fabs(bnx * p.x + bny * p.y - bc) < threshold) mx += p.x, my += p.y, ++m;
  }
  // m counts the same inliers as best, at least 2 here, so this never divides by zero.
  mx /= m;
  my /= m;
  double sxx = 0, syy = 0, sxy = 0;
  for (const Point2& p : points) {
    if (!(std::fabs(bnx * p.x + bny * p.y - bc) < threshold)) continue;
    const double dx = p.x - mx, dy = p.y - my;
    sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
  }
  // theta is the angle of the inliers' main direction, taken from their covariance; the normal
  // (-sin, cos) is that direction turned by 90 degrees.
  const double theta = std::atan2(2 * sxy, sxx - syy) / 2;
  const double a = -std::sin(theta), b = std::cos(theta);
  return {best, true, a, b, a * mx + b * my};
}

// ---- Rays

std::optional<std::array<double, 3>> solve3(const std::array<std::array<double, 3>, 3>& m,
                                            const std::array<double, 3>& rhs) {
  // Uses Cramer's rule: each unknown is the determinant with its column replaced by rhs, divided
  // by the full determinant. A determinant smaller than 1e-12, or NaN, gives no solution.
  auto det3 = [](const std::array<std::array<double, 3>, 3>& a) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double det = det3(m);
  if (!(std::fabs(det) >= 1e-12)) return std::nullopt;
  std::array<double, 3> out{};
  for (int k = 0; k < 3; ++k) {
    auto mk = m;
    for (int r = 0; r < 3; ++r) mk[r][k] = rhs[r];
    out[k] = det3(mk) / det;
  }
  return out;
}

// Fits x/z and y/z of the points with positive z in a (2·kRayHalfWindow+1) square around (x, y) as
// linear functions of the pixel offset, using least squares. It needs kRayMinPixels such points
// and gives the ray at (x, y) with its per-pixel derivatives.
std::optional<RayJ> localRayJ(std::span<const Point3> points, int width, int height, double x, double y) {
  if (width <= 0 || height <= 0 || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  // Far outside the picture the window is empty anyway; clamping first keeps
  // the conversion to whole numbers defined.
  const int cx = static_cast<int>(std::round(std::clamp(x, -64.0, width + 64.0)));
  const int cy = static_cast<int>(std::round(std::clamp(y, -64.0, height + 64.0)));
  const int hw = edge::kRayHalfWindow;
  std::array<std::array<double, 3>, 3> m{};
  std::array<double, 3> bx{}, by{};
  int count = 0;
  for (int i = std::max(0, cy - hw); i <= std::min(height - 1, cy + hw); ++i) {
    for (int j = std::max(0, cx - hw); j <= std::min(width - 1, cx + hw); ++j) {
      const size_t k = static_cast<size_t>(i) * width + j;
      if (k >= points.size()) continue;
      const Point3& p = points[k];
      if (!(p.z > 0)) continue;
      // Offsets are taken from the exact point, not the rounded centre, so the constant term is
      // the ray at (x, y) itself.
      const double v[3] = {1, j - x, i - y};
      const double qx = p.x / p.z, qy = p.y / p.z;
      for (int a = 0; a < 3; ++a) {
        // These are the normal equations: m sums v·vᵀ, while bx and by sum each target times v.
        for (int b = 0; b < 3; ++b) m[a][b] += v[a] * v[b];
        bx[a] += qx * v[a];
        by[a] += qy * v[a];
      }
      ++count;
    }
  }
  if (count < edge::kRayMinPixels) return std::nullopt;
  const auto sx = solve3(m, bx), sy = solve3(m, by);
  if (!sx || !sy) return std::nullopt;
  // Index 1 is the column (x) derivative and index 2 the row (y) derivative, because v is {1, j-x,
  // i-y}.
  return RayJ{(*sx)[0], (*sy)[0], (*sx)[1], (*sx)[2], (*sy)[1], (*sy)[2]};
}

// Estimates how many pixels of a side face show beyond the edge midpoint m along n. The top point
// under m's ray is lowered by S along the table normal to its foot. The foot's ray offset is
// turned into pixels by inverting the ray's Jacobian and then projected onto n. Any failed step
// gives 0.
double faceWidth(std::span<const Point3> points, int width, int height, const Plane& top, double S,
                 const Point3& tableNormal, const Point2& m, const Point2& n) {
  const auto ray = localRayJ(points, width, height, m.x, m.y);
  if (!ray) return 0;
  const double den = top.A * ray->rx + top.B * ray->ry + top.C;
  if (!(std::fabs(den) >= 1e-6)) return 0;
  // With the plane A·x+B·y+C·z+D=0 and the ray point (t·rx, t·ry, t), this gives t = -D/den.
  const double t = -top.D / den;
  // The foot of the side face below the top point.
  const Point3 foot{t * ray->rx - S * tableNormal.x, t * ray->ry - S * tableNormal.y, t - S * tableNormal.z};
  if (!(foot.z > 0)) return 0;
  const double dx = foot.x / foot.z - ray->rx, dy = foot.y / foot.z - ray->ry;
  const double det = ray->drxdx * ray->drydy - ray->drxdy * ray->drydx;
  if (!(std::fabs(det) >= 1e-12)) return 0;
  // The inverse of the Jacobian [[drxdx, drxdy], [drydx, drydy]] is applied to the ray difference.
  const double du = (ray->drydy * dx - ray->drxdy * dy) / det;
  const double dv = (-ray->drydx * dx + ray->drxdx * dy) / det;
  const double f = du * n.x + dv * n.y;
  return std::isfinite(f) ? f : 0;
}

// ---- The measurement

edgeFit edgeMeasure(const EdgeFinder& finder, int width, int height, std::span<const Point3> points,
                    std::span<const int> topPixels, double S, const OnTopTest& onTop, const Point3& tableNormal) {
  // Measures a box top. It fits the top plane and the minimum-area rectangle of the outline, and
  // walks each side with finder to collect border points. It then fits a line per side, crosses
  // neighbouring lines to get corners, lifts them onto the plane, and checks the corner angles and
  // opposite sides. The first failed check returns with Reason set; otherwise W and L are the
  // shorter and longer mean side pair.
  edgeFit out;
  // fail returns out as it stands, so the Samples counted so far go with the reason.
  auto fail = [&out](std::string reason) {
    out.Reason = std::move(reason);
    return out;
  };
  const double s = scaleOf(width);
  const auto top = FitPlaneLSQ(points, topPixels);
  if (!top) return fail(std::string(edge_reason::TopPlane));

  const std::vector<Point2> outline = rowEnds(topPixels, width);
  const Rect2D rect = MinAreaRect(outline);
  if (!(rect.Width >= edge::kMinAcross * s)) return fail(std::string(edge_reason::TooFewAcross));

  const double theta = rect.Angle / kDeg;
  const double ct = std::cos(theta), st = std::sin(theta);
  const Point2 c{rect.CenterX, rect.CenterY};
  std::array<Point2, 4> corners;
  // Corners go around the rectangle, so side i runs from corner i to corner i+1.
  const int signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (int k = 0; k < 4; ++k) {
    const double w0 = signs[k][0] * rect.Height / 2, w1 = signs[k][1] * rect.Width / 2;
    corners[k] = {c.x + w0 * ct - w1 * st, c.y + w0 * st + w1 * ct};
  }

  auto isTop = [&](double x, double y) {
    const auto px = pixelAt(x, y);
    return px && onTop(px->first, px->second);
  };

  std::array<LineFit, 4> lines;
  for (int i = 0; i < 4; ++i) {
    const Point2& a = corners[i];
    const Point2& b = corners[(i + 1) % 4];
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    const Point2 e{(b.x - a.x) / len, (b.y - a.y) / len};
    const Point2 m{(a.x + b.x) / 2, (a.y + b.y) / 2};
    Point2 n{-e.y, e.x};
    // n is turned to point away from the centre, so every side is searched outward.
    if ((m.x - c.x) * n.x + (m.y - c.y) * n.y < 0) n = {e.y, -e.x};
    const double f = faceWidth(points, width, height, *top, S, tableNormal, m, n);

    std::vector<Point2> found;
    for (int k = 0;; ++k) {
      const double t = edge::kSideFrom * len + k;
      if (!(t <= edge::kSideTo * len)) break;
      const Point2 p{a.x + t * e.x, a.y + t * e.y};
      const auto off = finder(p.x, p.y, n.x, n.y, f);
      if (!off) continue;
      const Point2 q{p.x + *off * n.x, p.y + *off * n.y};
      // A crossing counts only when the point kInsideTop inside it is top and the point
      // kOutsideTop outside it is not.
      if (isTop(q.x - edge::kInsideTop * n.x, q.y - edge::kInsideTop * n.y) &&
          !isTop(q.x + edge::kOutsideTop * n.x, q.y + edge::kOutsideTop * n.y)) {
        found.push_back(q);
      }
    }
    // Seed i + 1 gives each side its own fixed random sequence, so results repeat from run to run.
    LineFit line = ransacLine2D(found, static_cast<uint64_t>(i + 1), edge::kLineThreshold);
    const int samples = static_cast<int>(found.size());
    // need grows with the number of samples found, but it is never below the scaled minimum count.
    const int need = std::max(static_cast<int>(std::ceil(edge::kMinLineSamples * s)),
                              static_cast<int>(std::floor(edge::kMinLineShare * samples)));
    if (!line.ok || line.inliers < need) return fail(edge_reason::NotOnLine(i + 1, line.inliers, samples));
    // The line's normal is flipped to agree with n, so all four normals point outward.
    if (line.a * n.x + line.b * n.y < 0) line.a = -line.a, line.b = -line.b, line.c = -line.c;
    lines[i] = line;
    out.Samples += line.inliers;
  }

  // Corner k where the lines of the sides before and after it cross.
  std::array<Point2, 4> crossing;
  for (int k = 0; k < 4; ++k) {
    // Corner k lies between side k-1 (mod 4) and side k, which matches the corner order above.
    const LineFit& l1 = lines[(k + 3) % 4];
    const LineFit& l2 = lines[k];
    const double det = l1.a * l2.b - l2.a * l1.b;
    const std::string far = edge_reason::CornerFar(k + 1);
    if (!(std::fabs(det) >= 1e-9)) return fail(far);
    crossing[k] = {(l1.c * l2.b - l2.c * l1.b) / det, (l1.a * l2.c - l2.a * l1.c) / det};
    // The crossing must lie within the scaled kCornerReach of the rectangle's corner; NaN fails
    // here too.
    if (!(std::hypot(crossing[k].x - corners[k].x, crossing[k].y - corners[k].y) <= edge::kCornerReach * s)) {
      return fail(far);
    }
  }

  // The corners on the top plane in space.
  std::array<Point3, 4> lifted;
  for (int k = 0; k < 4; ++k) {
    // Each corner is lifted the same way faceWidth lifts its top point: by its ray's crossing with
    // the top plane.
    const auto ray = localRayJ(points, width, height, crossing[k].x, crossing[k].y);
    if (!ray) return fail(edge_reason::NoRay(k + 1));
    const double den = top->A * ray->rx + top->B * ray->ry + top->C;
    if (!(std::fabs(den) >= 1e-6)) return fail(std::string(edge_reason::RayParallel));
    const double t = -top->D / den;
    lifted[k] = {t * ray->rx, t * ray->ry, t};
  }

  std::array<Point3, 4> v;
  std::array<double, 4> len;
  for (int k = 0; k < 4; ++k) {
    const Point3& a = lifted[k];
    const Point3& b = lifted[(k + 1) % 4];
    v[k] = {b.x - a.x, b.y - a.y, b.z - a.z};
    len[k] = std::sqrt(v[k].x * v[k].x + v[k].y * v[k].y + v[k].z * v[k].z);
  }
  for (int k = 0; k < 4; ++k) {
    const Point3& p = v[(k + 3) % 4];
    const Point3& q = v[k];
    // This is the absolute cosine between adjacent sides, so a right angle gives 0 and a skew in
    // either direction raises it.
    const double cosine = std::fabs(p.x * q.x + p.y * q.y + p.z * q.z) / (len[(k + 3) % 4] * len[k]);
    if (!(cosine <= edge::kMaxCornerCos)) {
      return fail(edge_reason::CornerAngle(std::acos(std::min(cosine, 1.0)) * kDeg));
    }
  }
  const double mean13 = (len[0] + len[2]) / 2, mean24 = (len[1] + len[3]) / 2;
  // Each opposite pair of sides must agree to within kMaxOppositeDiff of its own mean.
  if (std::fabs(len[0] - len[2]) > edge::kMaxOppositeDiff * mean13 ||
      std::fabs(len[1] - len[3]) > edge::kMaxOppositeDiff * mean24) {
    return fail(edge_reason::OppositeSides(len[0], len[2], len[1], len[3]));
  }
  out.OK = true;
  out.W = std::min(mean13, mean24);
  out.L = std::max(mean13, mean24);
  out.Sides = len;
  return out;
}

}  // namespace zenu::dimension
