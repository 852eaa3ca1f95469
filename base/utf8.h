// Minimal UTF-8 decoding: an invalid or truncated sequence,
// an overlong form or a surrogate decodes as one byte of kInvalid (U+FFFD).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zenu::utf8 {

inline constexpr char32_t kInvalid = 0xFFFD;

// Decodes the first rune of s: (rune, bytes used). Empty input gives (kInvalid, 0).
std::pair<char32_t, size_t> Decode(std::string_view s);
void Append(std::string& out, char32_t r);
bool Valid(std::string_view s);
// Cuts s to at most n bytes without splitting a rune.
std::string_view CutAtRune(std::string_view s, size_t n);

}  // namespace zenu::utf8
