#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zenu {
namespace {

// Bit by bit, straight from the polynomial: the slowest form, easiest to trust.
uint32_t bitwise(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

std::vector<uint8_t> iota(size_t n, int start, int step) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + step * static_cast<int>(i));
  return v;
}

// Published reference values (the check string, and the 32-byte iSCSI vectors).
TEST(Crc32c, ReferenceVectors) {
  const std::string check = "123456789";
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    uint32_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"check string", {check.begin(), check.end()}, 0xE3069283u},
      {"32 zeros", std::vector<uint8_t>(32, 0), 0x8A9136AAu},
      {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {"ascending", iota(32, 0, 1), 0x46DD794Eu},
      {"descending", iota(32, 31, -1), 0x113FDB5Cu},
      {"one byte", bytes({0x00}), 0x527D5351u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Crc32c(c.in), c.want);
    EXPECT_EQ(bitwise(c.in.data(), c.in.size()), c.want);
    EXPECT_EQ(~detail::Crc32cPortable(~0u, c.in.data(), c.in.size()), c.want);
    if (detail::Crc32cHasSSE42()) {
      EXPECT_EQ(~detail::Crc32cSSE42(~0u, c.in.data(), c.in.size()), c.want);
    }
  }
}

// A depth-image-sized buffer, and every length and start offset around the
// 8-byte blocks, agree with the bitwise form for both implementations; a
// checksum continued over a split equals the whole.
TEST(Crc32c, LongAndUnalignedBuffersAgree) {
  std::vector<uint8_t> buf(640 * 480 * 2 + 13);
  uint32_t x = 12345;
  for (auto& b : buf) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  const uint32_t whole = bitwise(buf.data(), buf.size());
  EXPECT_EQ(Crc32c(buf.data(), buf.size()), whole);
  EXPECT_EQ(~detail::Crc32cPortable(~0u, buf.data(), buf.size()), whole);
  if (detail::Crc32cHasSSE42()) {
    EXPECT_EQ(~detail::Crc32cSSE42(~0u, buf.data(), buf.size()), whole);
  }
  EXPECT_EQ(Crc32cExtend(Crc32c(buf.data(), 1001), buf.data() + 1001, buf.size() - 1001), whole);

  for (size_t off = 0; off < 9; ++off) {
    for (size_t len = 0; len < 40; ++len) {
      SCOPED_TRACE(testing::Message() << "offset " << off << " length " << len);
      const uint32_t want = bitwise(buf.data() + off, len);
      EXPECT_EQ(Crc32c(buf.data() + off, len), want);
      EXPECT_EQ(~detail::Crc32cPortable(~0u, buf.data() + off, len), want);
      if (detail::Crc32cHasSSE42()) {
        EXPECT_EQ(~detail::Crc32cSSE42(~0u, buf.data() + off, len), want);
      }
    }
  }
}

}  // namespace
}  // namespace zenu
