// The depth pipeline: one cycle of four raw frames to a depth image of W×H
// unsigned 16-bit values in millimetres, with one camera's calibration; the
// filter step after it, the point cloud of a depth image and the infrared image
// of a cycle.
//
// Output encoding: 0 means no value (rows 0 and 1, weak signal, disagreeing
// frequencies, repaired gaps, pixels removed by filters), 1 means saturated,
// anything else is the depth in millimetres.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dorix/assembler.h"
#include "dorix/calibration_format.h"
#include "dorix/depth_model.h"
#include "dorix/depth_rows.h"
#include "dorix/filters.h"
#include "dorix/point.h"
#include "dorix/row_pool.h"

namespace dorix {

class Pipeline;
struct rowJob;

// The depth modes: 320×240 and 640×480.
zenu::Result<std::unique_ptr<Pipeline>> NewPipeline(const Calibration& calib, int width, int height);

class Pipeline {
 public:
  const int Width, Height;
  int Workers = 0;       // row tasks per image; 0 or less: the processor count
  FilterConfig Filters;  // applied after each image; replaced by the session between images
  RowKernel Kernel = BestRowKernel();  // every kernel gives the same image

  // Fills out (W·H values) from a cycle; returns the sensor temperature in °C.
  // Called by one task at a time.
  zenu::Result<float> Depth(const Cycle& c, std::span<std::uint16_t> out);

  // The undistorted ray slopes x/z and y/z per pixel.
  std::pair<std::span<const float>, std::span<const float>> Rays() const { return {rayX_, rayY_}; }

  // X, Y, Z in mm per pixel of a depth image (W·H values each); with crop,
  // rays outside the image's frame give (0, 0, 0).
  zenu::Result<void> PointCloud(std::span<const std::uint16_t> depth, std::span<DXPointCloudData> out,
                                bool crop) const;

  // Empties the time filter's history.
  void ResetTime();

  // The filter step of Depth with the current Filters.
  void applyFilters(std::span<std::uint16_t> img);
  // The time filter over the last frames (clamped to 1..10).
  void timeFilter(std::span<std::uint16_t> img, int frames);
  // Computes output rows [y0, y1) of one image.
  void rows(const rowJob& j, int y0, int y1) const;

 private:
  friend zenu::Result<std::unique_ptr<Pipeline>> NewPipeline(const Calibration&, int, int);
  Pipeline(const Calibration& calib, int width, int height);

  const Calibration calib_;
  std::vector<std::int32_t> undistort_;
  std::mutex timeMu_;
  std::vector<std::vector<float>> timeHist_;   // oldest first
  std::vector<std::vector<float>> timeSpare_;  // buffers of dropped frames, reused
  std::vector<float> fppn80_, fppn100_;
  std::vector<float> rayX_, rayY_, cos_;
  std::vector<float> lut80_, lut100_;
  float offset80_ = 0, offset100_ = 0;
  RowPool pool_;
};

// One image's work, shared read-only by the row tasks.
struct rowJob {
  const Pipeline* p = nullptr;
  const Cycle* c = nullptr;
  std::uint16_t* out = nullptr;
  float off80 = 0, off100 = 0;  // global offset minus temperature offset
  float depthOffset = 0;
  float gate = 0;  // amplitude threshold
};

// Infrared image (W·H values, 0 to 2046) from the cycle's 100 MHz normal frame.
zenu::Result<void> IRImage(const Cycle& c, std::span<std::uint16_t> out);

// Building blocks, built once per pipeline.

// Fixed-pattern phase noise in mm per pixel from 21 fitting coefficients, each
// value cut to its whole part.
std::vector<float> fppnTable(std::span<const float> f, int width, int height);

struct RayTables {
  std::vector<float> x, y, cos;
};
RayTables rayTables(const Calibration& c, int width, int height);

// A wiggling table as floats, padded to at least n entries with its last value.
std::vector<float> paddedLUT(std::span<const std::int32_t> v, std::size_t n);

// Per output pixel, the index of the input pixel it takes, or −1.
std::vector<std::int32_t> undistortMap(const Calibration& c, int width, int height);

// Clears the pixels whose raw samples a torn-frame repair filled in.
void maskGap(const Cycle& c, std::span<std::uint16_t> out, int width, int height);

// Row band i of n over h rows: [h·i/n, h·(i+1)/n).
inline std::pair<int, int> band(int h, int n, int i) { return {h * i / n, h * (i + 1) / n}; }

}  // namespace dorix
