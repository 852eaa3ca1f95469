/*
 * Checks the preview functions against hand-worked frames: a 2×2 first frame whose only sample is
 * 0, grey bytes at gain 500, a full 640×480 frame whose percentile is compared with a fully sorted
 * copy, and the size limits of previewPixels.
 */
#include "agent/lidarui/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zenu::lidarui {
namespace {

TEST(Preview, FirstTwoByTwoFrame) {
  const std::vector<uint16_t> ir = {0, 100, 200, 300};
  std::vector<uint16_t> scratch;
  // Only index 0 is sampled: its value 0 counts as 1.
  double gain = smoothGain(0, irGainSample(ir.data(), 4, scratch));
  EXPECT_EQ(gain, 1);
  EXPECT_EQ(scratch.size(), 1u);
  std::string f = encodeZLIR(ir.data(), 2, 2, gain);
  // At gain 1 the scale is 255, so 100, 200 and 300 all clamp to 255 while 0 stays 0.
  const unsigned char want[] = {'Z', 'L', 'I', 'R', 2, 0, 2, 0, 0, 255, 255, 255};
  EXPECT_EQ(f, std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(Preview, GainSmoothingAndGreyBytes) {
  EXPECT_EQ(smoothGain(0, 400), 400);
  EXPECT_DOUBLE_EQ(smoothGain(400, 900), 0.8 * 400 + 0.2 * 900);
  // 255 / 500 × value, truncated, at most 255.
  const std::vector<uint16_t> ir = {1, 2, 499, 500, 501, 65535};
  std::string f = encodeZLIR(ir.data(), 3, 2, 500);
  // At scale 0.51: 1 gives 0.51 and becomes 0, 2 gives 1.02 and becomes 1, 499 becomes 254, and
  // 500 and above clamp to 255.
  const unsigned char want[] = {'Z', 'L', 'I', 'R', 3, 0, 2, 0, 0, 1, 254, 255, 255, 255};
  EXPECT_EQ(f, std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(Preview, FullFrameSampleAndPercentile) {
  constexpr int w = 640, h = 480;
  std::vector<uint16_t> ir(w * h);
  // The fixed seed makes the frame the same on every run.
  std::mt19937 rng(7);
  for (auto& v : ir) v = static_cast<uint16_t>(rng() % 4000);
  std::vector<uint16_t> scratch;
  double got = irGainSample(ir.data(), ir.size(), scratch);
  // 640 × 480 = 307200 pixels, taken every 16th, gives 19200 samples.
  EXPECT_EQ(scratch.size(), 19200u);
  std::vector<uint16_t> sorted;
  for (size_t i = 0; i < ir.size(); i += 16) sorted.push_back(ir[i]);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, std::max<double>(1, sorted[sorted.size() * 99 / 100]));
  // 8 header bytes plus one byte for each of the 307200 pixels.
  EXPECT_EQ(encodeZLIR(ir.data(), w, h, got).size(), 307208u);
}

TEST(Preview, PixelsTheHeaderCanCarry) {
  EXPECT_EQ(previewPixels(640, 480, 640 * 480), 640u * 480);
  EXPECT_EQ(previewPixels(640, 480, 640 * 480 + 5), 640u * 480);
  EXPECT_FALSE(previewPixels(640, 480, 640 * 480 - 1));
  EXPECT_FALSE(previewPixels(0, 480, 10));
  // Negative sizes are refused before they are multiplied.
  EXPECT_FALSE(previewPixels(-1, -1, 10));
  EXPECT_FALSE(previewPixels(70000, 1, 70000));
}

}  // namespace
}  // namespace zenu::lidarui
