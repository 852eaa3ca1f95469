// MD5 (RFC 1321). The calibration blocks carry an MD5 of their payload; the
// repair tries many payloads that share a long prefix, so the state is a plain
// value: hash the common prefix once, copy the state, finish each candidate.
// Plain C++ with no dependencies, so the camera simulator can use it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dorix {

using Digest = std::array<std::uint8_t, 16>;

class MD5 {
 public:
  MD5() = default;
  void Update(std::span<const std::uint8_t> data);
  // The digest of everything written so far; the state stays usable.
  Digest Sum() const;
  // Bytes written so far.
  std::uint64_t Size() const { return length_; }

  static Digest Of(std::span<const std::uint8_t> data);

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 4> s_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::array<std::uint8_t, 64> buf_{};
  std::uint64_t length_ = 0;
};

}  // namespace dorix
