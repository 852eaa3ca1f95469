/*
 * Decodes and encodes single UTF-8 runes. Valid walks a string through Decode, and CutAtRune trims
 * a byte budget back to a rune boundary.
 */
#include "base/utf8.h"

namespace zenu::utf8 {

std::pair<char32_t, size_t> Decode(std::string_view s) {
  if (s.empty()) return {kInvalid, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes C0, C1 and F5 and above are rejected outright. min then rejects the overlong forms
  // the remaining lead bytes allow, such as E0 80 80.
  if (c0 >= 0xC2 && c0 <= 0xDF) { n = 2; r = c0 & 0x1F; min = 0x80; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) { n = 3; r = c0 & 0x0F; min = 0x800; }
  else if (c0 >= 0xF0 && c0 <= 0xF4) { n = 4; r = c0 & 0x07; min = 0x10000; }
  else return {kInvalid, 1};
  // A short or broken sequence consumes one byte, so the caller resumes at the next byte.
  if (s.size() < n) return {kInvalid, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kInvalid, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalid, 1};
  return {r, n};
}

void Append(std::string& out, char32_t r) {
  // Code points above 0x10FFFF and surrogates are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kInvalid;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = Decode(s.substr(i));
    // A genuine U+FFFD in the input decodes with n = 3, so only n = 1 marks an error.
    if (r == kInvalid && n == 1) return false;
    i += n;
  }
  return true;
}

std::string_view CutAtRune(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return s.substr(0, i);
}

}  // namespace zenu::utf8
