// AES-256-GCM with a random per-user key in `secret.key` (mode 0600). Blob
// layout: "ZPK1" | 12-byte nonce | ciphertext | 16-byte tag. The marker and
// the tag make anything else (a plain key from an older file) fail to unprotect.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "agent/platform/secret.h"
#include "base/file.h"

namespace zenu::platform {

namespace {

constexpr std::string_view kMarker = "ZPK1";
// The key length matches AES-256, the nonce is the 12-byte size used with GCM, and the tag is the
// full 16 bytes.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// Holds only the key's path, so each call reads the key file again and the object keeps no key
// material between calls.
class GcmProtector final : public SecretProtector {
 public:
  explicit GcmProtector(std::filesystem::path dir) : keyPath_(std::move(dir) / "secret.key") {}

  // The output is 4 + 12 + plain size + 16 bytes, as GCM ciphertext is as long as the plaintext; a
  // 10-byte secret gives a 42-byte blob.
  Result<std::string> Protect(std::string_view plain) override {
    auto key = loadKey(true);
    if (!key) return Fail(key.error());
    std::string out(kMarker);
    unsigned char nonce[kNonceLen];
    // A fresh random nonce on each call means the same secret protects to a different blob every
    // time.
    if (RAND_bytes(nonce, kNonceLen) != 1) return Fail(Error::New("protect: no random bytes"));
    out.append(reinterpret_cast<char*>(nonce), kNonceLen);
    std::string cipher(plain.size(), '\0');
    unsigned char tag[kTagLen];
    bool ok = crypt(true, *key, nonce, plain, cipher, tag);
    if (!ok) return Fail(Error::New("protect: encryption failed"));
    out += cipher;
    out.append(reinterpret_cast<char*>(tag), kTagLen);
    return out;
  }

  Result<std::string> Unprotect(std::string_view blob) override {
    // The smallest valid blob is 32 bytes (4 + 12 + 16), which holds an empty secret.
    if (blob.size() < kMarker.size() + kNonceLen + kTagLen || blob.substr(0, kMarker.size()) != kMarker) {
      return Fail(Error::New("unprotect: not a protected value"));
    }
    // Unprotect never creates a key, so a missing key file fails here.
    auto key = loadKey(false);
    if (!key) return Fail(key.error());
    auto nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMarker.size());
    std::string_view cipher = blob.substr(kMarker.size() + kNonceLen,
                                          blob.size() - kMarker.size() - kNonceLen - kTagLen);
    unsigned char tag[kTagLen];
    std::memcpy(tag, blob.data() + blob.size() - kTagLen, kTagLen);
    std::string plain(cipher.size(), '\0');
    // Any change to the nonce, ciphertext or tag, or a different key, makes the tag check fail.
    if (!crypt(false, *key, nonce, cipher, plain, tag)) {
      return Fail(Error::New("unprotect: authentication failed"));
    }
    return plain;
  }

 private:
  // A file of exactly 32 bytes is the key; with create, a file of any other size is reported as
  // damaged rather than replaced, and only a not-found read error leads to a new key.
  Result<std::string> loadKey(bool create) {
    auto data = fs::ReadFile(keyPath_);
    if (data && data->size() == kKeyLen) return *data;
    if (!create) return Fail(Error::New("unprotect: no key for this user"));
    if (data) return Fail(Errorf("protect: {} is damaged", keyPath_.string()));
    if (!Is(data.error(), fs::ErrNotExist)) return Fail(data.error());
    std::string key(kKeyLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1) {
      return Fail(Error::New("protect: no random bytes"));
    }
    // The key is saved before first use so that later Unprotect calls find the same key.
    if (Error e = fs::AtomicWrite(keyPath_, key, 0600)) return Fail(e);
    return key;
  }

  // The out string must already be as long as in; for decryption the tag is an input checked by
  // the final step, for encryption it is an output read after it.
  static bool crypt(bool encrypt, const std::string& key, const unsigned char* nonce,
                    std::string_view in, std::string& out, unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    bool ok = (encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, nonce)
                       : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, nonce)) == 1;
    int len = 0;
    auto o = reinterpret_cast<unsigned char*>(out.data());
    auto i = reinterpret_cast<const unsigned char*>(in.data());
    // Empty input goes straight to the final step, which still produces or checks the tag.
    if (ok && !in.empty()) {
      ok = (encrypt ? EVP_EncryptUpdate(ctx, o, &len, i, static_cast<int>(in.size()))
                    : EVP_DecryptUpdate(ctx, o, &len, i, static_cast<int>(in.size()))) == 1;
    }
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1;
    unsigned char fin[16];
    if (ok) ok = (encrypt ? EVP_EncryptFinal_ex(ctx, fin, &len) : EVP_DecryptFinal_ex(ctx, fin, &len)) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
    // The context is freed on every path once created, whether or not a step failed.
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }

  std::filesystem::path keyPath_;
};

}  // namespace

std::unique_ptr<SecretProtector> NewSecretProtector(const std::filesystem::path& dir) {
  return std::make_unique<GcmProtector>(dir);
}

}  // namespace zenu::platform
