/*
 * Checks SameSignerKey against a table of key pairs. The cases cover identical keys, absent versus
 * explicit NULL parameters, keys differing in one byte or by one extra byte, and equal bits under
 * the two algorithm identifiers. They also cover differing or one-sided curve parameters, and an
 * empty key or an empty algorithm. Every case runs with its arguments in both orders, so the
 * comparison must also be symmetric.
 */
#include "agent/platform/signature.h"

#include <gtest/gtest.h>

namespace zenu::platform {
namespace {

constexpr const char* kRSA = "1.2.840.113549.1.1.1";
constexpr const char* kEC = "1.2.840.10045.2.1";

TEST(SameSignerKey, ComparesTheCertifiedKey) {
  const std::vector<uint8_t> key{0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc3};
  const std::vector<uint8_t> otherKey{0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc4};
  const std::vector<uint8_t> null{0x05, 0x00};
  const std::vector<uint8_t> p256{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  const std::vector<uint8_t> p384{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
  // Each row carries a name, which a failed expectation prints.
  struct {
    const char* name;
    SignerKey a, b;
    bool same;
  } cases[] = {
      {"one key", {kRSA, null, key}, {kRSA, null, key}, true},
      {"parameters absent on one side, NULL on the other", {kRSA, {}, key}, {kRSA, null, key}, true},
      {"another key under the same algorithm", {kRSA, null, key}, {kRSA, null, otherKey}, false},
      {"a key one byte longer", {kRSA, null, key}, {kRSA, null, [&] { auto k = key; k.push_back(0); return k; }()},
       false},
      {"the same bits under another algorithm", {kRSA, null, key}, {kEC, p256, key}, false},
      {"another curve", {kEC, p256, key}, {kEC, p384, key}, false},
      {"curve named on one side only", {kEC, p256, key}, {kEC, {}, key}, false},
      {"no key on either side", {kRSA, null, {}}, {kRSA, null, {}}, false},
      {"no algorithm on either side", {"", {}, key}, {"", {}, key}, false},
  };
  // Both orders must agree: for example, {} against null and null against {} both give true.
  for (const auto& c : cases) {
    EXPECT_EQ(SameSignerKey(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(SameSignerKey(c.b, c.a), c.same) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace zenu::platform
