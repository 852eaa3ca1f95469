// Edge refinement around a box top: the table's height just around the box,
// and a sub-pixel measurement of the top's four edges along the depth step,
// lifted onto the top plane in space.
//
// Per-pixel inputs are W × H, indexed column + W × row: heights (signed
// distance to the table plane, mm, 0 where invalid), validity flags, points in
// space (mm, 0 where invalid) and masks. Pixel coordinates have whole numbers
// at pixel centres. Distances in pixels scale with s = W / 640.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/dimension/geometry.h"
#include "agent/dimension/roi.h"

namespace zenu::dimension {

// Every threshold of the edge refinement; the pixel ones are at 640 px and
// are multiplied by s.
namespace edge {
inline constexpr double kGroundInner = 6;      // ground ring: inner margin, px
inline constexpr double kGroundOuter = 36;     // outer margin, px
inline constexpr double kGroundMaxMM = 15;     // a ring pixel's |height| below this
inline constexpr int kGroundMinSamples = 150;  // fewer give ground 0
inline constexpr double kFaceVisible = 1.5;    // face wider than this (px): step from the rim
inline constexpr double kRimShare = 0.15;      // rim threshold below the top: this share of the step
inline constexpr double kRimMinMM = 8;         // ... but at least this
inline constexpr double kWalkFrom = -5;        // edge walk along the normal, px
inline constexpr double kWalkTo = 8;
inline constexpr double kWalkStep = 0.25;      // px, not scaled
inline constexpr int kLineIterations = 200;
inline constexpr double kLineMinGap = 3;       // px between the two drawn points, not scaled
inline constexpr double kLineThreshold = 0.75; // px, not scaled
inline constexpr double kMinAcross = 12;       // narrowest top, px
inline constexpr double kSideFrom = 0.2;       // the searched middle of each side
inline constexpr double kSideTo = 0.8;
inline constexpr double kInsideTop = 2;        // the top must lie this far inside (px)
inline constexpr double kOutsideTop = 3;       // and not this far outside
inline constexpr double kMinLineSamples = 15;  // a side's line needs this many (× s) ...
inline constexpr double kMinLineShare = 0.4;   // ... and this share of its samples
inline constexpr double kCornerReach = 10;     // line crossing to outline corner, px
inline constexpr double kMaxCornerCos = 0.08;
inline constexpr double kMaxOppositeDiff = 0.06;
inline constexpr int kRayHalfWindow = 4;       // 9 × 9 pixels around a ray
inline constexpr int kRayMinPixels = 6;
}  // namespace edge

// The reasons an edge measurement gives up.
namespace edge_reason {
inline constexpr std::string_view TopPlane = "top plane";
inline constexpr std::string_view TooFewAcross = "too few pixels across";
inline constexpr std::string_view RayParallel = "ray parallel to the top";
std::string NotOnLine(int side, int inliers, int samples);
std::string CornerFar(int corner);
std::string NoRay(int corner);
std::string CornerAngle(double degrees);
std::string OppositeSides(double s1, double s3, double s2, double s4);
}  // namespace edge_reason

struct edgeFit {
  bool OK = false;
  std::string Reason;  // why the edges were not used; empty when OK
  double W = 0;        // shorter and longer side of the top, mm
  double L = 0;
  std::array<double, 4> Sides{};  // sides 1 to 4, mm
  int Samples = 0;                // edge samples on the four lines together
};

// For each row holding pixels, lowest first: its leftmost and rightmost pixel
// as (column, row).
std::vector<Point2> rowEnds(std::span<const int> pixels, int width);

// Set where any set pixel lies within the (2r+1)² square around.
std::vector<uint8_t> dilateMask(std::span<const uint8_t> mask, int width, int height, int r);

struct Ground {
  double heightMM = 0;  // 0 from too few samples
  int samples = 0;
};

// The median height of a ring of table pixels around the box: outside the
// inner margin of the box and of every object, inside its outer margin, in
// the measuring rectangle, valid and within 15 mm of the table.
Ground localGround(std::span<const double> heights, std::span<const uint8_t> valid,
                   std::span<const uint8_t> objectMask, std::span<const int> boxPixels, int width, int height,
                   const PixelRect& measuring);

// Bilinear interpolation at (x, y) over the valid neighbours (all with an
// empty validity); none at the last column or row, outside the picture, or
// when the valid weights sum below 0.5.
std::optional<double> bilinear(std::span<const double> values, std::span<const uint8_t> valid, int width,
                               int height, double x, double y);

// Walks from (x, y) along the unit normal (nx, ny) and answers the sub-pixel
// offset where the height first falls through its threshold, given the width
// of the visible side face in px.
using EdgeFinder = std::function<std::optional<double>(double x, double y, double nx, double ny, double face)>;

// The finder for a top at height top over ground. It refers to heights and
// valid, which must outlive it.
EdgeFinder depthEdges(std::span<const double> heights, std::span<const uint8_t> valid, int width, int height,
                      double top, double ground);

struct LineFit {
  int inliers = 0;
  bool ok = false;
  double a = 0, b = 0, c = 0;  // a·x + b·y = c, (a, b) a unit normal
};

// Random line fit, seeded with the given number, refitted along the
// principal axis of its inliers.
LineFit ransacLine2D(std::span<const Point2> points, uint64_t seed, double threshold);

struct RayJ {
  double rx = 0, ry = 0;  // the viewing ray (rx, ry, 1) at (x, y)
  double drxdx = 0, drxdy = 0, drydx = 0, drydy = 0;
};

// The viewing ray at a pixel position and its change across the picture,
// fitted to the points of the 9 × 9 pixels around it.
std::optional<RayJ> localRayJ(std::span<const Point3> points, int width, int height, double x, double y);

// M·x = rhs by Cramer's rule; none when |det| < 1e-12.
std::optional<std::array<double, 3>> solve3(const std::array<std::array<double, 3>, 3>& m,
                                            const std::array<double, 3>& rhs);

// Width in px, across the side at m along its outward normal n, of the side
// face below the top (S mm above the ground, the table normal pointing up);
// 0 when it cannot be computed.
double faceWidth(std::span<const Point3> points, int width, int height, const Plane& top, double S,
                 const Point3& tableNormal, const Point2& m, const Point2& n);

// Whether pixel (column, row) belongs to the top.
using OnTopTest = std::function<bool(int column, int row)>;

// Measures the top's four sides from its edges; the reason when it cannot.
edgeFit edgeMeasure(const EdgeFinder& finder, int width, int height, std::span<const Point3> points,
                    std::span<const int> topPixels, double S, const OnTopTest& onTop, const Point3& tableNormal);

}  // namespace zenu::dimension
