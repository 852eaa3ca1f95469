// Text helpers on top of fmt: quoting, lists, float and trimming forms the
// program's texts use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zenu {

// In double quotes, with \a \b \f \n \r \t \v \\ \" escaped, other
// non-printable runes as \x.. / \u.... / \U........, invalid UTF-8 bytes as \x...
std::string Quote(std::string_view s);

// Outside text made safe for one log line: line feed and carriage return as
// \n and \r, the other ASCII control characters (and DEL) as \u00XX, without
// quotes; everything else unchanged. A text cannot start a forged line.
std::string EscapeControl(std::string_view s);

// A list as "[a b c]", each item in its default text form.
template <class T>
std::string ListV(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// A double in its shortest digits (exponent form when
// exp < -4 || exp >= 21): 0.5, 1e+21, 1e-05, 205.
std::string FloatV(double v);

// The shortest digits that read back to v, in exponent form ("1.5e+300",
// "1e-07") or in positional form without exponent ("123456789012345680000").
std::string ShortestScientific(double v);
std::string ShortestScientific(float v);
std::string ShortestFixed(double v);
std::string ShortestFixed(float v);

// Upper/lower case of ASCII letters only (the locale plays no part).
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Trims ASCII white space and the Unicode spaces U+0085 and U+00A0 at both ends.
std::string_view TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive

}  // namespace zenu
