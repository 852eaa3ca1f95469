// Protection of the stored API key for the current user: DPAPI on Windows;
// elsewhere AES-256-GCM under a per-user key file kept beside the configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::platform {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Opaque protected bytes for plain.
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  // The plain text, or an error when blob was not protected for this user.
  virtual Result<std::string> Unprotect(std::string_view blob) = 0;
};

// dir holds the per-user key file on POSIX (created 0600 at the first Protect).
std::unique_ptr<SecretProtector> NewSecretProtector(const std::filesystem::path& dir);

}  // namespace zenu::platform
