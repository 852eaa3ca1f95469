// The repeatable generator of the random plane and line fits: SplitMix64 with
// an explicit unbiased bounded mapping. std distributions are avoided on
// purpose: their sequences differ between standard libraries, and the Windows
// and Linux builds must fit the same planes from the same points.
#pragma once

#include <cstdint>

namespace zenu::dimension {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n) for n > 0 (0 for n == 0): draws below 2^64 mod n are
  // rejected so every value is equally likely, then the draw is taken mod n.
  uint64_t Below(uint64_t n) {
    if (n == 0) return 0;
    const uint64_t floor = (0 - n) % n;  // 2^64 mod n
    for (;;) {
      uint64_t r = Next();
      if (r >= floor) return r % n;
    }
  }

 private:
  uint64_t state_;
};

}  // namespace zenu::dimension
