/*
 * Converts bytes to padded base64 and back. Encode packs each three bytes into a 24-bit value and
 * emits four 6-bit characters from the alphabet, padding a last one or two bytes. Decode reads
 * characters back through a reverse table built at compile time from the same alphabet, four per
 * quantum, and every failure goes through one helper that reports a byte offset.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace zenu::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1, so Decode tells digits from other bytes by sign alone.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

Error illegal(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Encode(std::string_view data) {
  std::string out;
  // Four characters per started group of three: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte fills 8 of 12 bits, so two characters and two pads; two bytes fill 16 of 18
  // bits, so three characters and one pad.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Quantum by quantum. The error names the offset of the first byte that cannot
// be: a byte outside the alphabet, padding too early or not at the end, or the
// start of an unfinished quantum. \r and \n are skipped anywhere.
Result<std::string> Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    int dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input ending on a quantum boundary succeeds, empty input included.
        if (j == 0) return out;
        return Fail(illegal(si - j));
      }
      unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      int v = kTable[in];
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Undoing the loop's increment keeps the same slot, so line breaks never count toward a
        // quantum.
        --j;
        continue;
      }
      if (in != '=') return Fail(illegal(si - 1));
      // Padding: the end of the input.
      if (j < 2) return Fail(illegal(si - 1));
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) return Fail(illegal(src.size()));
        if (src[si] != '=') return Fail(illegal(si - 1));
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si < src.size()) return Fail(illegal(si));
      // Only j values were read, 2 or 3, giving one or two output bytes; unfilled slots stay zero.
      dlen = j;
      end = true;
      break;
    }
    uint32_t v = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
    out.push_back(static_cast<char>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(v >> 8));
    if (dlen >= 4) out.push_back(static_cast<char>(v));
    if (end) return out;
  }
}

}  // namespace zenu::base64
