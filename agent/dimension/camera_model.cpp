/*
 * Fits pinhole intrinsics to an organised point cloud. For every third pixel with a valid point it
 * pairs X/Z with the column centre and Y/Z with the row centre. A line fitted to each pairing
 * gives the focal length in pixels as its slope, and its mean values give the principal point.
 */
#include "agent/dimension/camera_model.h"

#include <algorithm>
#include <vector>

#include "agent/dimension/calibration.h"

namespace zenu::dimension {

namespace {
constexpr size_t kMinPixels = 100;
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}
}  // namespace

std::optional<Pinhole> fitPinhole(std::span<const dorix::DXPointCloudData> cloud, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  const size_t w = static_cast<size_t>(width);
  const size_t n = std::min(cloud.size(), w * static_cast<size_t>(height));
  std::vector<double> xz, cols, yz, rows;
  const size_t expect = n / 3 + 1;
  xz.reserve(expect), cols.reserve(expect), yz.reserve(expect), rows.reserve(expect);
  for (size_t i = 0; i < n; i += 3) {
    const dorix::DXPointCloudData& p = cloud[i];
    if (!pointValid(p.X, p.Y, p.Z)) continue;
    const double z = p.Z;
    xz.push_back(p.X / z);
    yz.push_back(p.Y / z);
    // Adding 0.5 measures from the pixel's edge, which puts each sample at its pixel centre.
    cols.push_back(static_cast<double>(i % w) + 0.5);
    rows.push_back(static_cast<double>(i / w) + 0.5);
  }
  if (xz.size() < kMinPixels) return std::nullopt;
  Pinhole cam;
  cam.fx = regressionSlope(xz, cols);
  cam.fy = regressionSlope(yz, rows);
  // A zero slope, as when every sample shares one column, cannot give a camera.
  if (cam.fx == 0 || cam.fy == 0) return std::nullopt;
  // cx = col − fx·X/Z, taken at the means.
  cam.cx = mean(cols) - cam.fx * mean(xz);
  cam.cy = mean(rows) - cam.fy * mean(yz);
  return cam;
}

}  // namespace zenu::dimension
