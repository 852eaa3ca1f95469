// The per-pixel depth model: phase of one frequency, its distance with the
// calibration's corrections, and the combination of the two frequencies into
// one unambiguous depth. Inline, because the pipeline runs them for every pixel
// of every image; the exact precision of each step (single or double) is part
// of the model, since the values must match the camera vendor's processing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>

#include "base/numeric.h"

namespace dorix {

// The depth model's constants in one table.
inline constexpr float kRange80 = 1875;   // mm, unambiguous range at 80 MHz
inline constexpr float kRange100 = 1500;  // mm, at 100 MHz
inline constexpr float kMMPerRad80 = float(1875.0 / (2 * std::numbers::pi));   // 298.41553
inline constexpr float kMMPerRad100 = float(1500.0 / (2 * std::numbers::pi));  // 238.73242
inline constexpr float kCombinedRange = 7500;  // mm
inline constexpr float kWigglingFactor = 0.02f;  // one table entry per 50 mm
inline constexpr double kAmplitudeFactor = 1.5707963265;
inline constexpr float kMaxDisagreement = 200;  // mm between the two frequencies' depths
inline constexpr std::size_t kMinLUT80 = 39, kMinLUT100 = 32;
inline constexpr int kMaxDepth = 65535;

// The one float→int conversion of the depth code: truncation toward zero,
// clamped into [lo, hi], NaN giving lo. A bad calibration can make any value
// here, and none of them may turn into an out-of-range index.
inline int wholePart(double v, int lo, int hi) { return zenu::ClampTrunc<int>(v, lo, hi); }
inline int wholePart(double v) {
  return wholePart(v, std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::max() / 2);
}

// The arc tangent of the Cephes library in double precision. Written out
// rather than std::atan so that the result does not depend on the C library.
inline double xatan(double v) {
  const double z = v * v;
  const double p = (((-0.8750608600031904 * z - 16.157537187333652) * z - 75.00855792314705) * z -
                    122.88666844901361) * z - 64.85021904942025;
  const double q =
      194.5506571482614 +
      z * (485.3903996359137 + z * (432.88106049129027 + z * (165.02700983169885 + z * (24.858464901423062 + z))));
  return v + v * z * p / q;
}

inline double satan(double v) {
  constexpr double kTan3Pi8 = 2.414213562373095;
  if (v <= 0.66) return xatan(v);
  if (v > kTan3Pi8) return std::numbers::pi / 2 - xatan(1 / v) + 6.123233995736766e-17;
  return std::numbers::pi / 4 + xatan((v - 1) / (v + 1)) + 3.061616997868383e-17;
}

inline double atan(double v) {
  if (v == 0) return 0;
  return v < 0 ? -satan(-v) : satan(v);
}

// The phase angle of (x, y) in (−π, π].
inline float phase(float y, float x) {
  if (x == 0) {
    if (y > 0) return float(std::numbers::pi / 2);
    if (y < 0) return -float(std::numbers::pi / 2);
    return 0;
  }
  double a = dorix::atan(double(y) / double(x));
  if (x < 0) a = a > 0 ? a - std::numbers::pi : a + std::numbers::pi;
  return float(a);
}

// The four taps of one depth pixel in one raw frame.
struct PixelTaps {
  int A, B, C, D;
};

// Signal amplitude of one frame's taps.
inline float amplitude(const PixelTaps& t) {
  const int ad = t.A - t.D, cb = t.C - t.B;
  const float r = std::sqrt(float(ad * ad + cb * cb));
  return float(double(r) * kAmplitudeFactor);
}

// One frequency's correction data for one pixel.
struct FreqCorrection {
  float range, mmPerRad, offset, fppn;
  const float* lut;  // wiggling table, mm per 50 mm
  int lutLen;        // at least 1
};

// Distance in [0, range] of one frequency from its normal and shuffled taps.
inline float freqDistance(const PixelTaps& n, const PixelTaps& s, const FreqCorrection& k) {
  const float x = float((n.A - s.A) - (n.D - s.D)) * 0.5f;
  const float y = float((n.C - s.C) - (n.B - s.B)) * 0.5f;
  const float phi = phase(y, x);
  float c = k.offset + phi * k.mmPerRad;
  if (c < 0) c = c + k.range;
  if (c > k.range) c = c - k.range;

  const float p = kWigglingFactor * c;
  int i = wholePart(p);
  const float r = p - float(i);
  int j = r > 0 ? i + 1 : i;
  const int last = k.lutLen - 1;
  if (i < 0 || j > last) {
    i = i < 0 ? 0 : (i > last ? last : i);
    j = j < 0 ? 0 : (j > last ? last : j);
  }
  const float w = std::trunc((1 - r) * k.lut[i] + r * k.lut[j]);

  float d = (c + k.fppn) - w;
  if (d < 0) d = k.range + d;
  if (d > k.range) d = d - k.range;
  return d;
}

inline float wrapCombined(float v) {
  if (v < 0) return v + kCombinedRange;
  if (v >= kCombinedRange) return v - kCombinedRange;
  return v;
}

// The depth value of a pixel from its two distances (a at 80 MHz, b at
// 100 MHz): 0 when either is missing or they disagree, else the depth along the
// optical axis plus the depth offset, clamped to 0..65535.
inline std::uint16_t combine(float a, float b, float cos, float depthOffset) {
  if (a == 0 || b == 0) return 0;
  float e = -4 * a - (-5 * b);
  if (e < 0) e = e + kCombinedRange;
  if (e > kCombinedRange) e = e - kCombinedRange;
  // Whole part toward zero: rounding down instead would pull a near-zero
  // negative multiple to −1 and pair distances that disagree.
  const int k80 = wholePart(double(float((e - a) * (1.0f / 1875))) + 0.5);
  const int k100 = wholePart(double(float((e - b) * (1.0f / 1500))) + 0.5);
  // A bad calibration can push a multiple past 32 bits; the product then
  // wraps instead of overflowing.
  a = a + float(std::int32_t(std::uint32_t(k80) * 1875u));
  b = b + float(std::int32_t(std::uint32_t(k100) * 1500u));
  if (a - b > 750) b = b + 1500;
  if (a - b < -750) b = b - 1500;
  a = wrapCombined(a);
  b = wrapCombined(b);
  const float z = float(double(a + b) * double(cos * 0.5f));
  if (std::fabs(a - b) > kMaxDisagreement) return 0;
  return std::uint16_t(wholePart(depthOffset + z, 0, kMaxDepth));
}

// Temperature offsets in mm of the two frequencies at sensor temperature t °C.
struct TempOffsets {
  float t80 = 0, t100 = 0;
  bool operator==(const TempOffsets&) const = default;
};
TempOffsets TemperatureOffsets(std::span<const float> c80, std::span<const float> c100, float t);

}  // namespace dorix
