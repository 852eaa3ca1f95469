// Code-signature check of a downloaded update before it may replace the
// running program: WinVerifyTrust and the same signer on Windows; elsewhere
// no signature can be judged, so every check fails and no update is applied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// The public key a signing certificate certifies (its SubjectPublicKeyInfo).
struct SignerKey {
  std::string algorithm;            // object identifier, dotted ("1.2.840.113549.1.1.1")
  std::vector<uint8_t> parameters;  // DER of the algorithm's parameters; empty when absent
  std::vector<uint8_t> key;         // the public key's bits
};

// True when both certificates certify one key. The signer is told by its key,
// not its subject name: any trusted code-signing certificate may bear the same
// name, but only the holder of our private key can sign with this key, and the
// key (unlike the serial number or thumbprint) carries over a certificate
// renewed on the same key. An empty key never matches.
bool SameSignerKey(const SignerKey& a, const SignerKey& b);

}  // namespace zenu::platform
