// The numerical toolbox of box dimensioning: planes in space, pixel labelling,
// convex hull, minimum-area rectangle and a regression slope. Every function is
// a pure function of its arguments; the random plane fit repeats exactly.
//
// Space is the camera frame of the point clouds, in millimetres: x with the
// picture column, y with the row, z along the optical axis (camera at the origin).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zenu::dimension {

struct Point3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

// A point in the plane; in pixel work x is the column and y the row.
struct Point2 {
  double x = 0;
  double y = 0;
};

// The plane A·x + B·y + C·z + D = 0 with (A, B, C) a unit normal.
struct Plane {
  double A = 0;
  double B = 0;
  double C = 0;
  double D = 0;

  // Signed distance; for a plane turned towards the camera this is the height
  // above it.
  double Distance(const Point3& p) const { return A * p.x + B * p.y + C * p.z + D; }
  // The plane with D >= 0, so points between it and the camera are positive.
  Plane TowardCamera() const;
  // Degrees between the normal and the optical axis: 0 square to it, 90 along it.
  double TiltAngleDeg() const;
  // Two unit vectors spanning the plane; (u, v, normal) is right-handed.
  std::pair<Point3, Point3> Basis() const;

  friend bool operator==(const Plane&, const Plane&) = default;
};

// A rectangle in the plane. Width <= Height; Angle is the direction of the
// Height side in degrees from +x towards +y (atan2's range, plus 90 when that
// side lies across the hull edge it was built on, so up to 270).
struct Rect2D {
  double CenterX = 0;
  double CenterY = 0;
  double Width = 0;
  double Height = 0;
  double Angle = 0;

  friend bool operator==(const Rect2D&, const Rect2D&) = default;
};

// The plane through three points (no sign convention); none when they are
// collinear or coincident.
std::optional<Plane> planeThrough(const Point3& p1, const Point3& p2, const Point3& p3);

// Least squares fit of z as a linear function of x and y over the indexed
// points; the normal always has C < 0. None with fewer than 3 indices, an index
// outside points, or points whose x and y do not span the plane.
std::optional<Plane> FitPlaneLSQ(std::span<const Point3> points, std::span<const int> indices);

struct RansacResult {
  std::vector<int> inliers;  // ascending indices of the points within the threshold
  Plane plane;               // no sign convention; zero when nothing was found
};

// Random sample consensus with a generator seeded with 1 per call: the plane
// through three drawn points that has the most points with |distance| <
// threshold (the earliest wins ties). Repeats exactly for the same input and
// gives the same result whatever the number of workers.
RansacResult RansacPlane(std::span<const Point3> points, int iterations, double threshold);

// RansacPlane with a chosen number of workers (at most 8); 1 runs the whole
// search on the caller's thread. RansacPlane picks the machine's cores for
// large searches and the caller's thread alone for small ones.
RansacResult RansacPlaneWith(std::span<const Point3> points, int iterations, double threshold,
                             int workers);

struct Components {
  std::vector<int> labels;  // per pixel: -1 outside the mask, else the component number
  std::vector<int> sizes;   // pixels per component
};

// 8-connected components of a mask (non-zero = set, row by row), numbered in
// the order a row-by-row scan first meets them. Uses an explicit stack, so a
// component as large as the picture is fine. Pixels beyond the mask's length
// count as unset; a size that is not positive (or over 2^31 pixels) gives an
// empty result.
Components labelComponents(std::span<const uint8_t> mask, int width, int height);

// Counter-clockwise hull (x right, y up) from the smallest point (by x, then y;
// a value that is not a number sorts first). Points on its edges are dropped.
// With fewer than 3 points the sorted points themselves.
std::vector<Point2> convexHull2D(std::span<const Point2> points);

// The enclosing rectangle of least area, built on the hull's edges (the first
// edge of least area wins ties). Zero when the hull has fewer than 3 points.
Rect2D MinAreaRect(std::span<const Point2> points);

// Least squares slope of ys against xs; 0 with fewer than 2 values or when all
// xs are equal. Pairs beyond the shorter list are ignored.
double regressionSlope(std::span<const double> xs, std::span<const double> ys);

}  // namespace zenu::dimension
