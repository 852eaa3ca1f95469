#include "dorix/depth_rows.h"

#include <cmath>
#include <cstddef>
#include <numbers>

#include "dorix/depth_model.h"
#include "dorix/frames.h"

// The kernel's body is written once and compiled into one function per
// instruction set; the run-time choice needs the GCC/Clang CPU builtins.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define DORIX_HAVE_X86_KERNELS 1
#else
#define DORIX_HAVE_X86_KERNELS 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define DORIX_KERNEL_INLINE [[gnu::always_inline]] inline
#else
#define DORIX_KERNEL_INLINE inline
#endif

namespace dorix {

namespace {

using u16 = std::uint16_t;

// Staging of one chunk of a row.
struct chunk {
  float x80[kDepthChunk], y80[kDepthChunk], x100[kDepthChunk], y100[kDepthChunk];
  float d80[kDepthChunk], d100[kDepthChunk];
  float c[kDepthChunk], r[kDepthChunk];
  std::int32_t i[kDepthChunk], j[kDepthChunk];
  std::int32_t verdict[kDepthChunk];  // kCompute, kSaturatedPixel or kWeak
};

constexpr std::int32_t kCompute = 0, kSaturatedPixel = 1, kWeak = 2;

// Select-only forms of the model's steps. Every operation is the one of
// depth_model.h in the same order and precision; only the branches became
// selects between values computed for every pixel, so every step must also be
// defined (no out-of-range conversion) for values that are then thrown away.

// phase (y, x) of depth_model.h.
DORIX_KERNEL_INLINE float phaseSelect(float y, float x) {
  constexpr double kTan3Pi8 = 2.414213562373095, pi = std::numbers::pi;
  const double q = double(y) / double(x);
  const double v = std::fabs(q);
  // satan's three branches as one argument, base and correction: for large v,
  // π/2 − xatan(1/v) is π/2 + xatan(−1/v), exactly, since xatan is odd in
  // every rounding step.
  const bool small = v <= 0.66, large = v > kTan3Pi8;
  const double num = small ? v : (large ? -1.0 : v - 1);
  const double den = small ? 1.0 : (large ? v : v + 1);
  const double base = small ? 0.0 : (large ? pi / 2 : pi / 4);
  const double tail = small ? 0.0 : (large ? 6.123233995736766e-17 : 3.061616997868383e-17);
  const double s = (base + xatan(num / den)) + tail;
  double a = q < 0 ? -s : s;
  a = x < 0 ? (a > 0 ? a - pi : a + pi) : a;
  const float onAxis = y > 0 ? float(pi / 2) : (y < 0 ? -float(pi / 2) : 0.0f);
  return x == 0 ? onAxis : float(a);
}

// wholePart (v) with its default bounds, for a float.
DORIX_KERNEL_INLINE std::int32_t wholeOfFloat(float v) {
  // The bounds are ±2^30 here, where wholePart has 2^30 − 1 above: a float of
  // that size is 2^30 either way, and any such index is clipped to the table.
  const float c = v >= -0x1p30f ? (v <= 0x1p30f ? v : 0x1p30f) : -0x1p30f;  // NaN: the lower bound
  return std::int32_t(c);
}

// wholePart (v) with its default bounds, for a double.
DORIX_KERNEL_INLINE std::int32_t wholeOfDouble(double v) {
  constexpr double lo = -1073741824.0, hi = 1073741823.0;
  const double c = v >= lo ? (v <= hi ? v : hi) : lo;  // NaN: the lower bound
  return std::int32_t(c);
}

// std::trunc for a float, through a whole-number conversion: the form that
// SSE2 can run on many values at once; later instruction sets round directly.
template <bool kRoundInstruction>
DORIX_KERNEL_INLINE float truncFloat(float v) {
  if constexpr (kRoundInstruction) return std::trunc(v);
  const bool fraction = std::fabs(v) < 0x1p23f;  // false for NaN and whole values
  const float t = float(std::int32_t(fraction ? v : 0.0f));
  return fraction ? std::copysign(t, v) : v;
}

// n·k as a 32-bit product that wraps instead of overflowing.
DORIX_KERNEL_INLINE float multiple(std::int32_t k, std::uint32_t n) {
  return float(std::int32_t(std::uint32_t(k) * n));
}

DORIX_KERNEL_INLINE void stageTaps(const DepthRowArgs& a, std::size_t top, int x0, chunk& ch) {
  const std::size_t RW = std::size_t(2 * a.width);
  const u16 *n80t = a.n80 + top, *n80b = n80t + RW, *s80t = a.s80 + top, *s80b = s80t + RW;
  const u16 *n100t = a.n100 + top, *n100b = n100t + RW, *s100t = a.s100 + top, *s100b = s100t + RW;
  const float gate = a.gate;
  const bool gated = gate > 0;
  for (int k = 0; k < kDepthChunk; k++) {
    const std::size_t x = std::size_t(2 * (x0 + k));
    const std::int32_t nA80 = n80t[x], nB80 = n80t[x + 1], nC80 = n80b[x], nD80 = n80b[x + 1];
    const std::int32_t sA80 = s80t[x], sB80 = s80t[x + 1], sC80 = s80b[x], sD80 = s80b[x + 1];
    const std::int32_t nA100 = n100t[x], nB100 = n100t[x + 1], nC100 = n100b[x], nD100 = n100b[x + 1];
    const std::int32_t sA100 = s100t[x], sB100 = s100t[x + 1], sC100 = s100b[x], sD100 = s100b[x + 1];
    const bool saturated = (nA80 == kSaturated) | (nB80 == kSaturated) | (nC80 == kSaturated) |
                           (nD80 == kSaturated) | (nA100 == kSaturated) | (nB100 == kSaturated) |
                           (nC100 == kSaturated) | (nD100 == kSaturated);
    const std::int32_t ad100 = nA100 - nD100, cb100 = nC100 - nB100;
    const std::int32_t ad80 = sA80 - sD80, cb80 = sC80 - sB80;
    const float amp100 = float(double(std::sqrt(float(ad100 * ad100 + cb100 * cb100))) * kAmplitudeFactor);
    const float amp80 = float(double(std::sqrt(float(ad80 * ad80 + cb80 * cb80))) * kAmplitudeFactor);
    const bool weak = gated & ((gate > amp100) | (gate > amp80));
    ch.verdict[k] = saturated ? kSaturatedPixel : (weak ? kWeak : kCompute);
    ch.x80[k] = float((nA80 - sA80) - (nD80 - sD80)) * 0.5f;
    ch.y80[k] = float((nC80 - sC80) - (nB80 - sB80)) * 0.5f;
    ch.x100[k] = float((nA100 - sA100) - (nD100 - sD100)) * 0.5f;
    ch.y100[k] = float((nC100 - sC100) - (nB100 - sB100)) * 0.5f;
  }
}

// freqDistance of depth_model.h for a chunk.
template <bool kRoundInstruction>
DORIX_KERNEL_INLINE void stageDistance(const float* xs, const float* ys, const float* fppn, float range, float mmPerRad,
                                       float offset, const float* lut, int lutLen, chunk& ch, float* d) {
  const std::int32_t last = lutLen - 1;
  for (int k = 0; k < kDepthChunk; k++) {
    const float phi = phaseSelect(ys[k], xs[k]);
    float c = offset + phi * mmPerRad;
    c = c < 0 ? c + range : c;
    c = c > range ? c - range : c;
    const float p = kWigglingFactor * c;
    const std::int32_t i = wholeOfFloat(p);
    const float r = p - float(i);
    const std::int32_t j = r > 0 ? i + 1 : i;
    // Clipping both only when one is out is the same as always: i ≤ j.
    ch.i[k] = i < 0 ? 0 : (i > last ? last : i);
    ch.j[k] = j < 0 ? 0 : (j > last ? last : j);
    ch.r[k] = r;
    ch.c[k] = c;
  }
  for (int k = 0; k < kDepthChunk; k++) {
    const float r = ch.r[k];
    const float w = truncFloat<kRoundInstruction>((1 - r) * lut[ch.i[k]] + r * lut[ch.j[k]]);
    float v = (ch.c[k] + fppn[k]) - w;
    v = v < 0 ? range + v : v;
    v = v > range ? v - range : v;
    d[k] = v;
  }
}

DORIX_KERNEL_INLINE float wrapSelect(float v) {
  return v < 0 ? v + kCombinedRange : (v >= kCombinedRange ? v - kCombinedRange : v);
}

// combine of depth_model.h for a chunk, with the verdicts of the taps.
DORIX_KERNEL_INLINE void stageCombine(const chunk& ch, const float* cosRow, float depthOffset, u16* out) {
  for (int k = 0; k < kDepthChunk; k++) {
    float a = ch.d80[k], b = ch.d100[k];
    const bool missing = (a == 0) | (b == 0);
    float e = -4 * a - (-5 * b);
    e = e < 0 ? e + kCombinedRange : e;
    e = e > kCombinedRange ? e - kCombinedRange : e;
    const std::int32_t k80 = wholeOfDouble(double(float((e - a) * (1.0f / 1875))) + 0.5);
    const std::int32_t k100 = wholeOfDouble(double(float((e - b) * (1.0f / 1500))) + 0.5);
    a = a + multiple(k80, 1875);
    b = b + multiple(k100, 1500);
    b = a - b > 750 ? b + 1500 : b;
    b = a - b < -750 ? b - 1500 : b;
    a = wrapSelect(a);
    b = wrapSelect(b);
    const float z = float(double(a + b) * double(cosRow[k] * 0.5f));
    const bool apart = std::fabs(a - b) > kMaxDisagreement;
    const float v = depthOffset + z;
    const float clamped = v > 0 ? (v < float(kMaxDepth) ? v : float(kMaxDepth)) : 0.0f;  // NaN: 0
    const u16 depth = (missing | apart) ? u16(0) : u16(std::int32_t(clamped));
    const std::int32_t verdict = ch.verdict[k];
    out[k] = verdict == kCompute ? depth : (verdict == kSaturatedPixel ? u16(1) : u16(0));
  }
}

template <bool kRoundInstruction>
DORIX_KERNEL_INLINE void rowBody(const DepthRowArgs& a, int y, u16* out) {
  const std::size_t RW = std::size_t(2 * a.width);
  const std::size_t top = std::size_t(2 * y) * RW;
  const std::size_t row = std::size_t(y) * std::size_t(a.width);
  chunk ch;
  int x0 = 0;
  for (; x0 + kDepthChunk <= a.width; x0 += kDepthChunk) {
    const std::size_t at = row + std::size_t(x0);
    stageTaps(a, top, x0, ch);
    stageDistance<kRoundInstruction>(ch.x80, ch.y80, a.fppn80 + at, kRange80, kMMPerRad80, a.off80, a.lut80,
                                     a.lut80Len, ch, ch.d80);
    stageDistance<kRoundInstruction>(ch.x100, ch.y100, a.fppn100 + at, kRange100, kMMPerRad100, a.off100, a.lut100,
                                     a.lut100Len, ch, ch.d100);
    stageCombine(ch, a.cos + at, a.depthOffset, out + x0);
  }
  for (; x0 < a.width; x0++) out[x0] = DepthPixel(a, y, x0);
}

void rowPortable(const DepthRowArgs& a, int y, u16* out) { rowBody<false>(a, y, out); }

#if DORIX_HAVE_X86_KERNELS
// SSE4.2 covers the processors without AVX, low-end ones among them: blends
// and rounding in one instruction each.
[[gnu::target("sse4.2")]] void rowSSE42(const DepthRowArgs& a, int y, u16* out) { rowBody<true>(a, y, out); }
[[gnu::target("avx2")]] void rowAVX2(const DepthRowArgs& a, int y, u16* out) { rowBody<true>(a, y, out); }
#endif

}  // namespace

bool RowKernelAvailable(RowKernel k) {
  switch (k) {
    case RowKernel::Portable:
      return true;
    case RowKernel::SSE42:
#if DORIX_HAVE_X86_KERNELS
      return __builtin_cpu_supports("sse4.2");
#else
      return false;
#endif
    case RowKernel::AVX2:
#if DORIX_HAVE_X86_KERNELS
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

RowKernel BestRowKernel() {
  for (RowKernel k : {RowKernel::AVX2, RowKernel::SSE42}) {
    if (RowKernelAvailable(k)) return k;
  }
  return RowKernel::Portable;
}

void DepthRow(RowKernel k, const DepthRowArgs& a, int y, u16* out) {
#if DORIX_HAVE_X86_KERNELS
  if (k != RowKernel::Portable && RowKernelAvailable(k)) {
    (k == RowKernel::AVX2 ? rowAVX2 : rowSSE42)(a, y, out);
    return;
  }
#endif
  rowPortable(a, y, out);
}

std::uint16_t DepthPixel(const DepthRowArgs& a, int y, int x) {
  const std::size_t RW = std::size_t(2 * a.width);
  const std::size_t top = std::size_t(2 * y) * RW + std::size_t(2 * x);
  auto taps = [&](const u16* s) { return PixelTaps{s[top], s[top + 1], s[top + RW], s[top + RW + 1]}; };
  auto saturated = [](const PixelTaps& t) {
    return t.A == kSaturated || t.B == kSaturated || t.C == kSaturated || t.D == kSaturated;
  };
  const PixelTaps a80 = taps(a.n80), a100 = taps(a.n100);
  if (saturated(a80) || saturated(a100)) return 1;
  const PixelTaps b80 = taps(a.s80);
  if (a.gate > 0 && (a.gate > amplitude(a100) || a.gate > amplitude(b80))) return 0;
  const std::size_t i = std::size_t(y) * std::size_t(a.width) + std::size_t(x);
  const FreqCorrection k80{kRange80, kMMPerRad80, a.off80, a.fppn80[i], a.lut80, a.lut80Len};
  const FreqCorrection k100{kRange100, kMMPerRad100, a.off100, a.fppn100[i], a.lut100, a.lut100Len};
  const float d80 = freqDistance(a80, b80, k80);
  const float d100 = freqDistance(a100, taps(a.s100), k100);
  return combine(d80, d100, a.cos[i], a.depthOffset);
}

}  // namespace dorix
