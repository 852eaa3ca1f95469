/*
 * Tests three things. from_hresult is checked against every table row plus two HRESULTs outside
 * it. UTF-16 to UTF-8 conversion is checked, including unpaired surrogates. ASCII-only case
 * folding is checked, where bytes above 0x7F keep their case.
 */
#include "libdorix/src/error.h"

#include <gtest/gtest.h>

#include "libdorix/src/text.h"

namespace libdorix {
namespace {

TEST(FromHresult, Table) {
  const std::string privacy =
      " (Windows Settings > Privacy & security > Camera: allow desktop apps to use the camera)";
  struct Row {
    uint32_t hr;
    ErrorKind kind;
    std::string message;
  };
  const Row rows[] = {
      {0x80070005, ErrorKind::Permission, "IMFSourceReader::ReadSample failed: HRESULT 0x80070005" + privacy},
      {0x8007001F, ErrorKind::Disconnected, "IMFSourceReader::ReadSample failed: HRESULT 0x8007001f"},
      {0x8007048F, ErrorKind::Disconnected, "IMFSourceReader::ReadSample failed: HRESULT 0x8007048f"},
      {0x80070651, ErrorKind::Disconnected, "IMFSourceReader::ReadSample failed: HRESULT 0x80070651"},
      {0xC00D3EA2, ErrorKind::Disconnected, "IMFSourceReader::ReadSample failed: HRESULT 0xc00d3ea2"},
      {0xC00D3704, ErrorKind::Io,
       "IMFSourceReader::ReadSample failed: HRESULT 0xc00d3704 (the camera may be in use by another program)"},
      {0x80004005, ErrorKind::Io, "IMFSourceReader::ReadSample failed: HRESULT 0x80004005"},
      {0x8000000A, ErrorKind::Io, "IMFSourceReader::ReadSample failed: HRESULT 0x8000000a"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(from_hresult("IMFSourceReader::ReadSample", row.hr), (LibraryError{row.kind, row.message}));
  }
  EXPECT_EQ(no_object("GetNativeMediaType"), (LibraryError{ErrorKind::Io, "GetNativeMediaType returned no object"}));
}

TEST(Text, Utf16ToUtf8) {
  EXPECT_EQ(utf16_to_utf8(u"CS20 \u20AC"), "CS20 \xE2\x82\xAC");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // An unpaired high surrogate becomes U+FFFD (EF BF BD) and the following character is still
  // converted. The same holds for a lone low surrogate and for a high surrogate at the very end of
  // the string.
  const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(utf16_to_utf8(lone_high), "a\xEF\xBF\xBD" "b");
  const char16_t lone_low[] = {0xDC00, 0};
  EXPECT_EQ(utf16_to_utf8(lone_low), "\xEF\xBF\xBD");
  const char16_t high_at_end[] = {u'x', 0xDBFF, 0};
  EXPECT_EQ(utf16_to_utf8(high_at_end), "x\xEF\xBF\xBD");
}

TEST(Text, CaseFolding) {
  // Only ASCII letters change case; the two-byte UTF-8 letter keeps its bytes, so "\xC3\x89" and
  // "\xC3\xA9" compare unequal below.
  EXPECT_EQ(ascii_lower("USB#VID_2222\xC3\x89"), "usb#vid_2222\xC3\x89");
  EXPECT_TRUE(equal_fold_ascii("\\\\?\\USB#Vid_2222", "\\\\?\\usb#vID_2222"));
  EXPECT_FALSE(equal_fold_ascii("usb#vid_2222", "usb#vid_2222#"));
  EXPECT_FALSE(equal_fold_ascii("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace libdorix
