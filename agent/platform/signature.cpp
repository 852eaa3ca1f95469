#include "agent/platform/signature.h"

#include <array>

namespace zenu::platform {

namespace {

// Absent parameters and an explicit DER NULL mean the same (RSA keys are
// written both ways).
bool sameParameters(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  static constexpr std::array<uint8_t, 2> kNull{0x05, 0x00};
  auto none = [](const std::vector<uint8_t>& p) {
    return p.empty() || (p.size() == kNull.size() && std::equal(p.begin(), p.end(), kNull.begin()));
  };
  if (none(a) || none(b)) return none(a) && none(b);
  return a == b;
}

}  // namespace

bool SameSignerKey(const SignerKey& a, const SignerKey& b) {
  if (a.key.empty() || b.key.empty() || a.algorithm.empty()) return false;
  return a.algorithm == b.algorithm && sameParameters(a.parameters, b.parameters) && a.key == b.key;
}

}  // namespace zenu::platform
