// The pinhole camera fitted from a point cloud: where a point lands in the
// picture, without the camera's own calibration at hand.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "agent/dimension/geometry.h"
#include "dorix/point.h"

namespace zenu::dimension {

// Focal lengths and centre in pixels; picture coordinates run from the
// pixel's left/top edge, so pixel (column, row) covers [column, column + 1).
struct Pinhole {
  double fx = 0;
  double fy = 0;
  double cx = 0;
  double cy = 0;

  // (fx·x/z + cx, fy·y/z + cy)
  std::pair<double, double> Project(const Point3& p) const {
    return {fx * p.x / p.z + cx, fy * p.y / p.z + cy};
  }
};

// Fits column + 0.5 against x/z and row + 0.5 against y/z over every third
// pixel (0, 3, 6, ... below width × height) whose point is valid. None with
// fewer than 100 such pixels or a zero slope.
std::optional<Pinhole> fitPinhole(std::span<const dorix::DXPointCloudData> cloud, int width, int height);

}  // namespace zenu::dimension
