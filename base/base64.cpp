#include "base/base64.h"

#include <array>
#include <cstdint>

namespace zenu::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = i;
  return m;
}
constexpr auto kDecode = makeDecodeMap();

Error corrupt(size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// One quantum of up to four symbols starting at si, with Go's rules for
// padding, skipped line breaks and the offsets its errors report. Appends the
// decoded bytes to out and returns the position after the quantum; done is set
// when the input ended (or padding closed it).
Error decodeQuantum(std::string_view src, size_t& si, std::string& out, bool& done) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return {};
      }
      // Standard encoding requires padding: a short last quantum is corrupt.
      return corrupt(si - static_cast<size_t>(j));
    }
    char in = src[si++];
    uint8_t v = kDecode[static_cast<uint8_t>(in)];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (isNewline(in)) {
      --j;
      continue;
    }
    if (in != '=') return corrupt(si - 1);
    // Padding ends the input.
    switch (j) {
      case 0:
      case 1:
        return corrupt(si - 1);
      case 2:
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
        break;
      default:
        break;
    }
    while (si < src.size() && isNewline(src[si])) ++si;
    if (si < src.size()) return corrupt(si);
    dlen = j;
    done = true;
    break;
  }
  uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
  char b[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
  out.append(b, static_cast<size_t>(dlen - 1));
  return {};
}

}  // namespace

std::string StdEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> StdDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  bool done = false;
  while (!done) {
    if (Error err = decodeQuantum(text, si, out, done)) return Fail(err);
  }
  return out;
}

}  // namespace zenu::base64
