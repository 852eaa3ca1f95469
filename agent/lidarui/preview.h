// The infrared preview: its brightness gain and the ZLIR frame the live
// WebSocket carries.
//
// ZLIR: the ASCII magic "ZLIR", width and height as unsigned 16-bit
// little-endian, then one grey byte per pixel, rows from the top, each row
// from the left; exactly 8 + width × height bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zenu::lidarui {

inline constexpr char kZLIRMagic[4] = {'Z', 'L', 'I', 'R'};
inline constexpr size_t kZLIRHeader = 8;

// The 99th percentile of every 16th of the first n infrared values (indices
// 0, 16, 32, …), at least 1. scratch keeps the sample between frames.
double irGainSample(const uint16_t* ir, size_t n, std::vector<uint16_t>& scratch);

// The kept gain after a frame whose sample gave value: the value itself for
// the first frame (kept 0), else 0.8 × kept + 0.2 × value.
double smoothGain(double kept, double value);

// The ZLIR frame of a width × height infrared picture: each grey byte is
// 255 / gain × value, at most 255, truncated toward zero.
std::string encodeZLIR(const uint16_t* ir, int width, int height, double gain);

// The pixel count of a frame the preview can show: width × height when both
// fit the header's 16 bits, the count is not 0 and irSize holds them all.
std::optional<size_t> previewPixels(int width, int height, size_t irSize);

}  // namespace zenu::lidarui
