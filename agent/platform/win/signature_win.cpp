// Update signature on Windows: the system's trust verification must accept
// the file's Authenticode signature (whole chain, revocation checked), and
// its signer must bear the same subject as the running program's signer,
// itself verified the same way.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

#include "agent/platform/signature.h"
#include "agent/platform/win/text.h"

namespace zenu::platform {

namespace {

// The subject name of the certificate that signed file, once the system
// trusts its signature.
Result<std::vector<BYTE>> trustedSignerSubject(const std::filesystem::path& file) {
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

  Result<std::vector<BYTE>> out = Fail(Error::New("no signer certificate"));
  if (status != ERROR_SUCCESS) {
    out = Fail(Error::New(win::SystemMessage(static_cast<DWORD>(status))));
  } else {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider != nullptr ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr &&
        signer->pasCertChain[0].pCert != nullptr) {
      const CERT_NAME_BLOB& subject = signer->pasCertChain[0].pCert->pCertInfo->Subject;
      out = std::vector<BYTE>(subject.pbData, subject.pbData + subject.cbData);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

class WinVerifier final : public SignatureVerifier {
 public:
  Error Verify(const std::filesystem::path& file, const std::filesystem::path& reference) override {
    auto fresh = trustedSignerSubject(file);
    if (!fresh) return Wrap(fresh.error(), "update signature is not valid");
    auto running = trustedSignerSubject(reference);
    if (!running) return Wrap(running.error(), "running program's signature cannot be verified");
    CERT_NAME_BLOB a{static_cast<DWORD>(fresh->size()), fresh->data()};
    CERT_NAME_BLOB b{static_cast<DWORD>(running->size()), running->data()};
    if (!::CertCompareCertificateName(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &a, &b)) {
      return Error::New("update is signed by a different signer than the running program");
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<SignatureVerifier> NewSignatureVerifier() { return std::make_unique<WinVerifier>(); }

}  // namespace zenu::platform
