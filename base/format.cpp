/*
 * Text forms for display and logs. Quote walks UTF-8 rune by rune and escapes whatever isPrintRune
 * rejects, while EscapeControl works byte by byte on ASCII controls only. The float forms start
 * from to_chars' shortest scientific digits and rebuild positional text from them. The case and
 * trim helpers look at ASCII bytes only and ignore the locale.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace zenu {

namespace {

bool isPrintRune(char32_t r) {
  // Printable for what our texts carry: no controls, no
  // surrogates, no non-characters, and not the Unicode separators other than space.
  if (r < 0x20 || r == 0x7f) return false;
  // The C1 controls, U+0080 to U+009F.
  if (r >= 0x80 && r < 0xa0) return false;
  if (r == 0xad) return false;  // soft hyphen is a format character
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x202a && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r == 0xfeff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  // Catches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFF.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if (r > 0x10ffff) return false;
  return true;
}

}  // namespace

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = utf8::Decode(s.substr(i));
    // An invalid byte consumes exactly one byte and prints as \x..; decoding resumes at the next
    // byte.
    if (r == utf8::kInvalid && n == 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

template <class F>
std::string shortestSci(F v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same value,
  // for example "1.5e+00" for 1.5.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

// Positional form built from the shortest digits, so large values are padded
// with zeros instead of printing their exact binary expansion.
template <class F>
std::string shortestFixed(F v) {
  std::string sci = shortestSci(v);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string ShortestScientific(double v) { return shortestSci(v); }
std::string ShortestScientific(float v) { return shortestSci(v); }
std::string ShortestFixed(double v) { return shortestFixed(v); }
std::string ShortestFixed(float v) { return shortestFixed(v); }

std::string FloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero prints as "-0", read from the sign bit because -0.0 == 0 holds.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits first, then the exponent form for exp < -4 or exp >= 21.
  std::string sci = shortestSci(v);
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  // Example: 1e21 has exp 21 and stays "1e+21", while 205.0 has exp 2 and goes positional as
  // "205".
  if (exp < -4 || exp >= 21) return sci;  // to_chars already writes e+21 / e-05
  return shortestFixed(v);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Lengths are compared first; ASCII-only folding never changes a length, so strings of unequal
  // size cannot match.
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string_view TrimSpace(std::string_view s) {
  auto isSpaceAt = [&](size_t i, bool back) -> size_t {
    // Returns the byte length of a space rune at the front/back, or 0.
    unsigned char c = static_cast<unsigned char>(back ? s[s.size() - 1 - i] : s[i]);
    // Only ASCII white space is matched byte by byte here; the loops below also remove U+0085 and
    // U+00A0 by their two-byte UTF-8 forms, 0xC2 0x85 and 0xC2 0xA0.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    return 0;
  };
  while (!s.empty()) {
    if (isSpaceAt(0, false)) { s.remove_prefix(1); continue; }
    if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xc2 &&
        (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0)) {
      s.remove_prefix(2);
      continue;
    }
    break;
  }
  while (!s.empty()) {
    // From the back, isSpaceAt(0, true) reads the last byte; a trailing 0xC2 0xA0 pair is removed
    // as one unit.
    if (isSpaceAt(0, true)) { s.remove_suffix(1); continue; }
    if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xc2 &&
        (static_cast<unsigned char>(s.back()) == 0x85 || static_cast<unsigned char>(s.back()) == 0xa0)) {
      s.remove_suffix(2);
      continue;
    }
    break;
  }
  return s;
}

}  // namespace zenu
