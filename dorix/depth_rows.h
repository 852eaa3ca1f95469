// The per-row depth kernel: the depth model of depth_model.h laid out so that
// the compiler can run many pixels at once. Each row is taken in chunks whose
// taps are staged into plain arrays, and every stage is a branch-free loop over
// a chunk (phases, distances, the combination). The per-pixel functions of
// depth_model.h define the results; this kernel gives the same bits, which the
// tests check pixel by pixel against them.
#pragma once

#include <cstdint>

namespace dorix {

// Everything one row of one image reads; shared read-only by the row tasks.
struct DepthRowArgs {
  // Raw samples of the cycle's frames, 2W per raw row.
  const std::uint16_t *n100 = nullptr, *s100 = nullptr, *n80 = nullptr, *s80 = nullptr;
  int width = 0;  // W
  // Per-pixel tables, W·H each.
  const float *fppn80 = nullptr, *fppn100 = nullptr, *cos = nullptr;
  // Wiggling tables, at least one entry each.
  const float *lut80 = nullptr, *lut100 = nullptr;
  int lut80Len = 1, lut100Len = 1;
  float off80 = 0, off100 = 0;  // global offset minus temperature offset
  float depthOffset = 0;
  float gate = 0;  // amplitude threshold
};

// Pixels per chunk; both depth modes' widths are multiples of it, and pixels
// past the last whole chunk are computed one by one.
inline constexpr int kDepthChunk = 64;

// The kernels built into the program. Portable runs on every x86-64 (SSE2) and
// every other target; on x86-64 the best of SSE4.2 and AVX2 that the processor
// has is chosen at run time.
enum class RowKernel { Portable, SSE42, AVX2 };

// Whether this program and processor can run k.
bool RowKernelAvailable(RowKernel k);
// The fastest kernel available here.
RowKernel BestRowKernel();

// Computes output row y (2 ≤ y < H) into out (W values) with kernel k; a
// kernel this processor cannot run falls back to the portable one.
void DepthRow(RowKernel k, const DepthRowArgs& a, int y, std::uint16_t* out);

// The same pixel computed one at a time with the functions of depth_model.h:
// the definition the kernels are held to.
std::uint16_t DepthPixel(const DepthRowArgs& a, int y, int x);

}  // namespace dorix
