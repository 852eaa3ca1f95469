// Byte-level text helpers shared by the portable code and the backends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace libdorix {

// Only ASCII A-Z change.
std::string ascii_lower(std::string_view s);
bool equal_fold_ascii(std::string_view a, std::string_view b);

// UTF-16 (as the system hands it out) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);

// Writes the first min(len, size - 1) bytes of `text` and one NUL; the rest of
// the field is left as it was.
void fill_text_field(char* field, std::size_t size, std::string_view text);

}  // namespace libdorix
