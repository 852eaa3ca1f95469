// DPAPI for the current user: the blob is what CryptProtectData returns.
#include <windows.h>
#include <dpapi.h>

#include "agent/platform/secret.h"

namespace zenu::platform {

namespace {

// Uses DPAPI in the current user's scope, so only that user can unprotect the blob. No extra
// entropy or description is passed.
class DpapiProtector final : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    // DATA_BLOB takes a non-const pointer, hence the const_cast on the caller's bytes.
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing any prompt.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Fail(Errorf("protect: CryptProtectData failed ({})", GetLastError()));
    }
    // The system allocated out.pbData; it is copied into the string and then freed with LocalFree.
    std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return blob;
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    DATA_BLOB in{static_cast<DWORD>(blob.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    // Fails for a blob protected for another user or one that is damaged. The error carries
    // GetLastError's code.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Fail(Errorf("unprotect: CryptUnprotectData failed ({})", GetLastError()));
    }
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return plain;
  }
};

}  // namespace

// dir is unused here because DPAPI manages its own keys, so no key file is written.
std::unique_ptr<SecretProtector> NewSecretProtector(const std::filesystem::path&) {
  return std::make_unique<DpapiProtector>();
}

}  // namespace zenu::platform
