// The filters run on every depth image (median, edge, speckle; the time filter
// and the undistortion remap belong to the pipeline), their settings, and the
// pooled scratch buffers that keep them from allocating per image. Images are
// W×H unsigned 16-bit values, row by row; 0 means no value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace dorix {

struct FilterConfig {
  float AmplitudeThreshold = 0;  // the amplitude gate of Depth; 0 or less: off
  bool Median = false;
  int MedianSize = 0;    // 5 or more: 5×5 window; less: 3×3
  int MedianPasses = 0;  // less than 1 counts as 1
  bool Edge = false;
  int EdgeThreshold = 0;  // largest spread of a 2×2 block, mm
  bool Speckle = false;
  int SpeckleMaxSize = 0;  // regions of at most this many pixels are removed
  int SpeckleMaxDiff = 0;  // largest step in mm between neighbours of one region
  bool Time = false;
  int TimeFrames = 0;  // frames averaged, clamped to 1..10
  bool Undistort = false;

  bool operator==(const FilterConfig&) const = default;
};

// The default filter set of a depth mode (by its width).
FilterConfig SDKFilters(int width);

// Writes the median of each pixel's window in src into img: 3×3 for size below
// 5, else 5×5; coordinates outside the image are clamped to it.
void MedianFilter(std::span<std::uint16_t> img, std::span<const std::uint16_t> src, int w, int h, int size);
void median5(std::span<std::uint16_t> img, std::span<const std::uint16_t> src, int w, int h);

// Clears the top-left pixel of every 2×2 block (rows 2 to H − 2) whose values
// spread by more than threshold around their mean.
void EdgeFilter(std::span<std::uint16_t> img, int w, int h, int threshold);

// The working buffers of one filter step.
struct filterScratch {
  std::vector<std::uint16_t> copy;
  std::vector<std::int32_t> labels;
  std::vector<std::int32_t> stack;
  std::vector<std::uint8_t> small;  // one per region label, plus one

  // Grows the buffers when an image is larger than any before, then sets their
  // lengths for n pixels; allocates nothing otherwise.
  void sized(std::size_t n);
};

// Removes regions of at most maxSize pixels whose neighbours step by at most
// maxDiff.
void speckle(std::span<std::uint16_t> img, int w, int h, int maxSize, int maxDiff, filterScratch& s);

// Scratch sets shared by all pipelines: taken for one filter step, then given back.
class scratchPool {
 public:
  static scratchPool& Shared();
  std::unique_ptr<filterScratch> Take();
  void Give(std::unique_ptr<filterScratch> s);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<filterScratch>> free_;
};

}  // namespace dorix
