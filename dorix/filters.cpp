/*
 * Implements the depth image filters and the default settings of a mode. It has a 3×3 median built
 * from sliding sorted columns, a 5×5 median by partial sort, a 2×2 edge filter done in place, and
 * speckle removal by flood fill over 4-neighbours. speckle works in the buffers of a filterScratch
 * that must already be sized for w·h pixels. Such sets are taken from and given back to the
 * process-wide scratchPool under its mutex.
 */
#include "dorix/filters.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace dorix {

FilterConfig SDKFilters(int width) {
  FilterConfig f;
  // Only width 640 gets the higher gate of 6; every other width gets 3.
  f.AmplitudeThreshold = width == 640 ? 6 : 3;
  f.Median = true;
  f.MedianSize = 3;
  f.MedianPasses = 1;
  f.Edge = true;
  f.EdgeThreshold = 80;
  f.Speckle = true;
  f.SpeckleMaxSize = 100;
  f.SpeckleMaxDiff = 40;
  return f;
}

namespace {

using u16 = std::uint16_t;

// A column of three values, sorted.
struct Sorted3 {
  u16 lo, mid, hi;
};

// After the first two compare-swaps the largest value is in c; the third orders a and b.
inline Sorted3 sort3(u16 a, u16 b, u16 c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return {a, b, c};
}

// Median of three: for (5, 1, 3), min(5, 1) = 1 and min(max(5, 1), 3) = 3, and the larger of
// those, 3, is the result.
inline u16 med3(u16 a, u16 b, u16 c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

void MedianFilter(std::span<u16> img, std::span<const u16> src, int w, int h, int size) {
  // Any size of 5 or more takes the 5×5 window; smaller sizes, 0 included, use 3×3.
  if (size >= 5) {
    median5(img, src, w, h);
    return;
  }
  // The median of nine from three sorted columns: the median of the largest
  // low, the median middle and the smallest high. The columns slide along the
  // row, so each is sorted once per row.
  for (int y = 0; y < h; y++) {
    // Rows above the first and below the last are clamped to the edge rows.
    const u16* up = src.data() + std::size_t(std::max(y - 1, 0)) * std::size_t(w);
    const u16* row = src.data() + std::size_t(y) * std::size_t(w);
    const u16* down = src.data() + std::size_t(std::min(y + 1, h - 1)) * std::size_t(w);
    auto column = [&](int x) { return sort3(up[x], row[x], down[x]); };
    // left starts as column 0 again, which clamps x − 1 at the left edge; with w = 1 the right
    // column is column 0 too.
    Sorted3 left = column(0), centre = left, right = column(std::min(1, w - 1));
    u16* out = img.data() + std::size_t(y) * std::size_t(w);
    for (int x = 0; x < w; x++) {
      const u16 lo = std::max({left.lo, centre.lo, right.lo});
      const u16 mid = med3(left.mid, centre.mid, right.mid);
      const u16 hi = std::min({left.hi, centre.hi, right.hi});
      out[x] = med3(lo, mid, hi);
      left = centre;
      centre = right;
      // Column x + 2, clamped to the last column, becomes the right column for pixel x + 1.
      right = column(std::min(x + 2, w - 1));
    }
  }
}

void median5(std::span<u16> img, std::span<const u16> src, int w, int h) {
  std::array<u16, 25> win;
  for (int y = 0; y < h; y++) {
    std::array<const u16*, 5> rows;
    for (int d = 0; d < 5; d++) rows[std::size_t(d)] = src.data() + std::size_t(std::clamp(y + d - 2, 0, h - 1)) * std::size_t(w);
    for (int x = 0; x < w; x++) {
      std::size_t k = 0;
      for (const u16* r : rows) {
        for (int d = -2; d <= 2; d++) win[k++] = r[std::clamp(x + d, 0, w - 1)];
      }
      // nth_element puts the 13th smallest of the 25 values at index 12; near an edge, clamping
      // lets one pixel fill several slots.
      std::nth_element(win.begin(), win.begin() + 12, win.end());
      img[std::size_t(y) * std::size_t(w) + std::size_t(x)] = win[12];
    }
  }
}

void EdgeFilter(std::span<u16> img, int w, int h, int threshold) {
  // In place in index order: block (x, y) reads only pixels at or after its own
  // top-left one, which no earlier block has changed.
  const std::int64_t limit = std::int64_t(threshold) * std::int64_t(threshold);
  const std::size_t W = std::size_t(w);
  // A block's bottom row is y + 1, so y stops at h − 2 and x at w − 2.
  for (int y = 2; y <= h - 2; y++) {
    u16* r0 = img.data() + std::size_t(y) * W;
    const u16* r1 = r0 + W;
    for (int x = 0; x + 1 < w; x++) {
      const std::int64_t a = r0[x], b = r0[x + 1], c = r1[x], d = r1[x + 1];
      // The mean is truncated by integer division.
      const std::int64_t m = (a + b + c + d) / 4;
      const std::int64_t s = (a - m) * (a - m) + (b - m) * (b - m) + (c - m) * (c - m) + (d - m) * (d - m);
      if (s > limit) r0[x] = 0;
    }
  }
}

void filterScratch::sized(std::size_t n) {
  // The four buffers always grow together, so copy's capacity stands for all of them; fresh
  // vectors replace the old ones instead of copying their contents over.
  if (copy.capacity() < n) {
    copy = std::vector<u16>(n);
    labels = std::vector<std::int32_t>(n);
    stack = std::vector<std::int32_t>(n);
    // small is indexed by region label, counted from 1, and n pixels make at most n regions, hence
    // n + 1 entries.
    small = std::vector<std::uint8_t>(n + 1);
  }
  copy.resize(n);
  labels.resize(n);
  stack.resize(n);
  small.resize(n + 1);
}

void speckle(std::span<u16> img, int w, int h, int maxSize, int maxDiff, filterScratch& s) {
  const std::size_t n = std::size_t(w) * std::size_t(h);
  std::int32_t* labels = s.labels.data();
  std::int32_t* stack = s.stack.data();
  std::uint8_t* small = s.small.data();
  // Labels are cleared on every call, and 0 means a pixel is not yet in a region.
  std::fill(labels, labels + n, 0);
  std::int32_t regions = 0;
  u16* px = img.data();
  for (std::size_t i = 0; i < n; i++) {
    if (px[i] == 0) continue;
    if (labels[i] != 0) {
      // The pixel was labelled by an earlier seed's fill and is cleared now if that region was
      // small.
      if (small[labels[i]]) px[i] = 0;
      continue;
    }
    const std::int32_t label = ++regions;
    labels[i] = label;
    std::size_t top = 0;
    stack[top++] = std::int32_t(i);
    int size = 0;
    while (top > 0) {
      const std::int32_t p = stack[--top];
      size++;
      const int x = p % w, y = p / w;
      const int v = px[p];
      // A neighbour joins when it is within maxDiff of the pixel being expanded, not of the seed,
      // so a slope of small steps stays one region. Each pixel is labelled as it is pushed, so it
      // is pushed at most once and the stack holds at most n entries.
      auto take = [&](std::int32_t q) {
        if (labels[q] != 0 || px[q] == 0 || std::abs(int(px[q]) - v) > maxDiff) return;
        labels[q] = label;
        stack[top++] = q;
      };
      if (y + 1 < h) take(p + w);
      if (y > 0) take(p - w);
      if (x + 1 < w) take(p + 1);
      if (x > 0) take(p - 1);
    }
    // The region's other pixels lie later in scan order, since any earlier one would have seeded
    // the same region. Only the seed is cleared here; the rest are cleared when the scan reaches
    // them.
    small[label] = size <= maxSize;
    if (small[label]) px[i] = 0;
  }
}

scratchPool& scratchPool::Shared() {
  // Never destroyed: a pipeline may still give a set back during exit.
  static scratchPool* pool = new scratchPool;
  return *pool;
}

std::unique_ptr<filterScratch> scratchPool::Take() {
  std::lock_guard lk(mu_);
  // An empty pool makes a new, unsized set; otherwise the set given back last is reused.
  if (free_.empty()) return std::make_unique<filterScratch>();
  std::unique_ptr<filterScratch> s = std::move(free_.back());
  free_.pop_back();
  return s;
}

void scratchPool::Give(std::unique_ptr<filterScratch> s) {
  std::lock_guard lk(mu_);
  free_.push_back(std::move(s));
}

}  // namespace dorix
