// Raw frames as the camera delivers them, for tests and the camera simulator.
//
// A raw frame of a W×H depth mode is 2W×2H samples, two bytes each: b0 = the
// sample's high 8 bits, b1 = its low 2 bits with noise in the six unused bits.
// Raw row 0 is the metadata line (counter, shuffled mark, frequency, temperature
// codes). Frames come in cycles 100 MHz normal, 100 MHz shuffled, 80 MHz normal,
// 80 MHz shuffled; the caller supplies the four taps of every depth pixel per
// kind (turning a scene into taps is the depth model's business).
//
// Plain C++ only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zenu::testing::camera {

enum class Kind { F100N = 0, F100S = 1, F80N = 2, F80S = 3 };

struct Taps {
  std::uint16_t A = 0, B = 0, C = 0, D = 0;  // (2y,2x), (2y,2x+1), (2y+1,2x), (2y+1,2x+1)
};

using TapFunc = std::function<Taps(Kind, int x, int y)>;

struct Metadata {
  int Counter = 0;
  bool Shuffled = false;
  int FrequencyMHz = 100;
  int TempHigh = 1, TempLow = 40;         // code 296: 25 °C
  int TempWhole = 0, TempFraction = 0;    // fallback temperature
};

Metadata MetadataFor(Kind k, int counter);

// Writes the metadata line over raw row 0 (rawWidth samples; other values 0).
void WriteMetadata(std::vector<std::uint16_t>& samples, int rawWidth, const Metadata& m);

// Raw samples from per-pixel taps; row 0 is left as the taps give it.
std::vector<std::uint16_t> SamplesFromTaps(int width, int height, Kind k, const TapFunc& taps);

// The byte form of samples; seed drives the noise in the unused bits.
std::vector<std::uint8_t> EncodeSamples(std::span<const std::uint16_t> samples, std::uint64_t seed);

// A textured scene of rawWidth × rawHeight samples in 16..1000: smooth blobs
// with fine random detail, different for every seed.
std::vector<std::uint16_t> TexturedSamples(int rawWidth, int rawHeight, std::uint64_t seed);

// A frame torn at sample `at` with `lost` samples lost: the truth up to `at`,
// then the truth from at + lost moved back, then the last `lost` samples of an
// earlier frame (what the buffer held before).
std::vector<std::uint16_t> TearSamples(std::span<const std::uint16_t> truth, std::span<const std::uint16_t> earlier,
                                       int at, int lost);

// A stream of raw frames of one depth mode: frame i is of kind
// (StartPhase + i) mod 4, carries counter i and the given temperature codes, and
// has every image sample moved by a common-mode offset that changes from frame
// to frame (it cancels in the depth), so that a static scene's frames still
// differ and are not taken for torn ones. Saturated taps (1023) stay saturated.
struct StreamOptions {
  int Width = 320, Height = 240;  // depth mode
  int StartPhase = 0;
  TapFunc Taps;
  int TempHigh = 1, TempLow = 40;
  std::uint64_t Seed = 1;
};

class RawStream {
 public:
  explicit RawStream(StreamOptions o);
  Kind KindOf(std::uint64_t i) const { return Kind((std::uint64_t(opt_.StartPhase) + i) % 4); }
  int CommonModeOffset(std::uint64_t i) const { return int(i % 11); }
  std::vector<std::uint16_t> Samples(std::uint64_t i) const;
  std::vector<std::uint8_t> Bytes(std::uint64_t i) const;
  int RawWidth() const { return 2 * opt_.Width; }
  int RawHeight() const { return 2 * opt_.Height; }

 private:
  StreamOptions opt_;
  std::array<std::vector<std::uint16_t>, 4> base_;  // samples per kind before the offset
};

}  // namespace zenu::testing::camera
