// Code-signature check of a downloaded update before it may replace the
// running program: WinVerifyTrust and the same signer on Windows; elsewhere
// no signature can be judged, so every check fails and no update is applied.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"

namespace zenu::platform {

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // nil when file carries a valid code signature whose signer is the signer
  // of reference (the running program); otherwise the reason.
  virtual Error Verify(const std::filesystem::path& file, const std::filesystem::path& reference) = 0;
};

std::unique_ptr<SignatureVerifier> NewSignatureVerifier();

}  // namespace zenu::platform
