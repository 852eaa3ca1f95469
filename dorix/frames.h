// Raw frames of the depth camera: the sample grid, the byte-pair rule and the
// metadata row. A raw frame of a W×H depth mode is 2W×2H samples; depth pixel
// (x, y) takes the taps A = (2y, 2x), B = (2y, 2x+1), C = (2y+1, 2x),
// D = (2y+1, 2x+1). Raw row 0 is metadata, not image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace dorix {

inline constexpr std::uint16_t kSaturated = 1023;

// Metadata indices: value i is byte b0 of sample pair i of row 0.
inline constexpr int kMetaCounter = 16;
inline constexpr int kMetaTempWhole = 26;      // fallback temperature, whole degrees
inline constexpr int kMetaTempFraction = 28;   // fallback temperature, 1/256 parts
inline constexpr int kMetaShuffled = 182;
inline constexpr int kMetaFrequency = 184;
inline constexpr int kMetaTempHigh = 188;      // sensor temperature code, high byte
inline constexpr int kMetaTempLow = 190;       // sensor temperature code, low byte
inline constexpr int kShuffledMark = 27;       // meta(182) of a shuffled frame
inline constexpr int kFrequency80Mark = 1;     // meta(184) of an 80 MHz frame

// Half-open range of sample indices.
struct SampleRange {
  int Start = 0;
  int End = 0;
  bool operator==(const SampleRange&) const = default;
};

struct Frame {
  int Width = 0;   // raw grid, 2W
  int Height = 0;  // raw grid, 2H
  std::vector<std::uint16_t> Samples;  // Width·Height, row by row
  SampleRange Gap;  // samples a repair filled from a reference frame; empty as decoded

  // Metadata value i; 0 past the end (only frames of the two modes reach here).
  int meta(int i) const { return i < int(Samples.size()) ? Samples[std::size_t(i)] >> 2 : 0; }
  int Counter() const { return meta(kMetaCounter); }
  bool Shuffled() const { return meta(kMetaShuffled) == kShuffledMark; }
  int FrequencyMHz() const { return meta(kMetaFrequency) == kFrequency80Mark ? 80 : 100; }
};

// Decodes 2 bytes per sample (YUY2 order): sample = b0 << 2 | (b1 & 3).
zenu::Result<Frame> DecodeFrame(std::span<const std::uint8_t> bytes, int width, int height);

// The sensor temperature in °C from the metadata row, with its fallbacks.
float SensorTemperature(const Frame& f);

}  // namespace dorix
