/*
 * Checks depthChecksum against Crc32c of byte strings written out by hand. This shows that samples
 * are hashed low byte first, that an empty frame gives 0 while a single zero sample does not, and
 * that one changed sample at the start, middle or end of a 640×480 frame changes the checksum.
 */
#include "agent/dimension/depth_checksum.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crc32c.h"

namespace zenu::dimension {
namespace {

uint32_t crcOf(const std::string& s) { return Crc32c(s.data(), s.size()); }

TEST(DepthChecksum, SamplesAreTakenLowByteFirst) {
  struct Case {
    const char* name;
    std::vector<uint16_t> depth;
    uint32_t want;
  } cases[] = {
      {"no samples", {}, 0},
      // '1' = 0x31, '2' = 0x32: the sample 0x3231 is the bytes "12".
      {"bytes of the check string", {0x3231, 0x3433, 0x3635, 0x3837}, crcOf("12345678")},
      {"one sample", {0x0102}, crcOf(std::string("\x02\x01", 2))},
      {"a zero sample is not no samples", {0}, crcOf(std::string(2, '\0'))},
  };
  for (const auto& c : cases) EXPECT_EQ(depthChecksum(c.depth), c.want) << c.name;
  // Each sample always adds two bytes, so the last sample 0x0039 adds both the '9' and a trailing
  // zero byte.
  EXPECT_EQ(depthChecksum({0x3231, 0x3433, 0x3635, 0x3837, 0x0039}), crcOf(std::string("123456789\0", 10)));
}

// A single changed sample anywhere in a full-size frame changes the checksum.
TEST(DepthChecksum, OneChangedSampleIsANewFrame) {
  std::vector<uint16_t> depth(640 * 480);
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = static_cast<uint16_t>(700 + i % 200);
  const uint32_t base = depthChecksum(depth);
  EXPECT_EQ(depthChecksum(depth), base);
  for (size_t at : {size_t{0}, size_t{12345}, depth.size() - 1}) {
    auto changed = depth;
    ++changed[at];
    EXPECT_NE(depthChecksum(changed), base) << "sample " << at;
  }
}

}  // namespace
}  // namespace zenu::dimension
