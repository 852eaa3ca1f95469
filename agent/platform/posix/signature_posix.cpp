// No code-signature trust here: an update is never applied on this platform.
#include "agent/platform/signature.h"

namespace zenu::platform {

namespace {

class FailClosed final : public SignatureVerifier {
 public:
  Error Verify(const std::filesystem::path&, const std::filesystem::path&) override {
    return Error::New("update signature cannot be verified on this platform");
  }
};

}  // namespace

std::unique_ptr<SignatureVerifier> NewSignatureVerifier() { return std::make_unique<FailClosed>(); }

}  // namespace zenu::platform
