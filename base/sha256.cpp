#include "base/sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace zenu::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx newCtx() {
  Ctx c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return c;
}

Sha256Digest finish(EVP_MD_CTX* c) {
  Sha256Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, d.data(), &len) != 1 || len != d.size()) throw std::bad_alloc();
  return d;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Ctx c = newCtx();
  EVP_DigestUpdate(c.get(), data.data(), data.size());
  return finish(c.get());
}

std::string HexOf(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexOf(Sha256(data)); }

Result<std::string> Sha256FileHex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read", path.string()));
  Ctx c = newCtx();
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(c.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (!in.eof()) return Fail(Errorf("read {}: failed", path.string()));
  return HexOf(finish(c.get()));
}

}  // namespace zenu::crypto
