// One depth frame as the camera sensor hands it out, and the sensor calls the
// table calibration needs.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "dorix/point.h"

namespace zenu::dimension {

// Depth and infrared samples, width × height each, row by row. Depth in mm:
// 0 is no value, 1 is saturated. Every frame owns its lists.
struct CapturedFrame {
  std::vector<uint16_t> Depth;
  std::vector<uint16_t> IR;
  int Width = 0;
  int Height = 0;
};

// The three sensor calls of a table calibration.
class CalibrationSensor {
 public:
  virtual ~CalibrationSensor() = default;
  // A copy of the newest frame.
  virtual Result<CapturedFrame> CaptureFrame() = 0;
  // The per-pixel mean depth of n fresh frames.
  virtual Result<CapturedFrame> CaptureAveraged(int n) = 0;
  // One point per pixel, row by row; pixels without depth at depth 0.
  virtual Result<std::vector<dorix::DXPointCloudData>> DepthToPointCloud(const CapturedFrame& f) = 0;
};

}  // namespace zenu::dimension
