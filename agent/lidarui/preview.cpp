/*
 * Builds the infrared preview frame by frame. irGainSample takes a brightness level from a sparse
 * sample, and smoothGain blends it into the gain kept across frames. previewPixels checks that the
 * frame's size fits the ZLIR header and the data. encodeZLIR then turns each pixel into a grey
 * byte under the gain.
 */
#include "agent/lidarui/preview.h"

#include <algorithm>

namespace zenu::lidarui {

double irGainSample(const uint16_t* ir, size_t n, std::vector<uint16_t>& scratch) {
  scratch.clear();
  for (size_t i = 0; i < n; i += 16) scratch.push_back(ir[i]);
  if (scratch.empty()) return 1;
  // Only the value at the percentile's index matters: the order of the rest
  // does not, so a selection gives what a full sort would.
  auto at = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() * 99 / 100);
  // For 19200 samples the index is 19200 × 99 / 100 = 19008; for one sample it is 0, so the index
  // always stays inside the sample.
  std::nth_element(scratch.begin(), at, scratch.end());
  double v = *at;
  // A dark frame can give 0; raising it to 1 keeps the 255 / gain scale of encodeZLIR finite.
  return v < 1 ? 1 : v;
}

// A kept gain of 0 means no frame has been seen yet; otherwise, for example, kept 400 and value
// 900 give 320 + 180 = 500.
double smoothGain(double kept, double value) {
  if (kept == 0) return value;
  return 0.8 * kept + 0.2 * value;
}

std::string encodeZLIR(const uint16_t* ir, int width, int height, double gain) {
  size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::string out(kZLIRHeader + n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::copy(std::begin(kZLIRMagic), std::end(kZLIRMagic), p);
  // Each dimension is written low byte first: a width of 640 becomes 0x80, 0x02.
  p[4] = static_cast<unsigned char>(width & 0xff);
  p[5] = static_cast<unsigned char>((width >> 8) & 0xff);
  p[6] = static_cast<unsigned char>(height & 0xff);
  p[7] = static_cast<unsigned char>((height >> 8) & 0xff);
  p += kZLIRHeader;
  const double scale = 255.0 / gain;
  for (size_t i = 0; i < n; i++) {
    double v = scale * ir[i];
    // The clamp comes before the cast, because a product above 255 does not fit a byte; at gain
    // 500 the value 499 gives 254.49, which becomes 254.
    p[i] = v >= 255 ? 255 : static_cast<unsigned char>(v);
  }
  return out;
}

std::optional<size_t> previewPixels(int width, int height, size_t irSize) {
  // Sizes the 16-bit header cannot carry are refused, as are zero or negative sizes, before the
  // multiplication; 70000 × 1 fails even when irSize holds it.
  if (width <= 0 || height <= 0 || width > 0xffff || height > 0xffff) return std::nullopt;
  size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (irSize < n) return std::nullopt;
  return n;
}

}  // namespace zenu::lidarui
