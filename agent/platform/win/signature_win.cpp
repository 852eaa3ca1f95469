// Update signature on Windows: the system's trust verification must accept
// the file's Authenticode signature (whole chain, revocation checked), and
// its signing certificate must certify the same public key as the running
// program's signer, itself verified the same way (see SameSignerKey for why
// the key and not the subject name).
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <utility>
#include <vector>

#include "agent/platform/signature.h"
#include "agent/platform/win/text.h"

namespace zenu::platform {

namespace {

// The public key of the certificate that signed file, once the system trusts
// its signature.
Result<SignerKey> trustedSignerKey(const std::filesystem::path& file) {
  const std::wstring path = file.wstring();
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  Result<SignerKey> out = Fail(Error::New("no signer certificate"));
  if (status != ERROR_SUCCESS) {
    out = Fail(Error::New(win::SystemMessage(static_cast<DWORD>(status))));
  } else {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider != nullptr ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr &&
        signer->pasCertChain[0].pCert != nullptr) {
      const CERT_PUBLIC_KEY_INFO& info = signer->pasCertChain[0].pCert->pCertInfo->SubjectPublicKeyInfo;
      SignerKey key;
      if (info.Algorithm.pszObjId != nullptr) key.algorithm = info.Algorithm.pszObjId;
      if (info.Algorithm.Parameters.pbData != nullptr) {
        key.parameters.assign(info.Algorithm.Parameters.pbData,
                              info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
      }
      if (info.PublicKey.pbData != nullptr) {
        key.key.assign(info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
      }
      out = std::move(key);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

class WinVerifier final : public SignatureVerifier {
 public:
  Error Verify(const std::filesystem::path& file, const std::filesystem::path& reference) override {
    auto fresh = trustedSignerKey(file);
    if (!fresh) return Wrap(fresh.error(), "update signature is not valid");
    auto running = trustedSignerKey(reference);
    if (!running) return Wrap(running.error(), "running program's signature cannot be verified");
    if (!SameSignerKey(*fresh, *running)) {
      return Error::New("update is signed by a different signer than the running program");
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<SignatureVerifier> NewSignatureVerifier() { return std::make_unique<WinVerifier>(); }

}  // namespace zenu::platform
