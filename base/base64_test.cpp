#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace zenu::base64 {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<char>(i * 37 + 11));
    auto back = StdDecode(StdEncode(data));
    ASSERT_TRUE(back.has_value()) << i;
    ASSERT_EQ(*back, data);
  }
  EXPECT_EQ(StdEncode("^XA"), "XlhB");
  EXPECT_EQ(StdEncode("%PDF-"), "JVBERi0=");
  EXPECT_EQ(StdEncode("ab"), "YWI=");
}

// Go's StdEncoding.DecodeString: the accepted forms and the offsets its
// errors report.
TEST(Base64, DecodesAsGoDoes) {
  struct Case {
    std::string in;
    std::string out;  // when ok
    std::string err;  // when not
  };
  const Case cases[] = {
      {"", "", ""},
      {"YWI=", "ab", ""},
      {"YQ==", "a", ""},
      {"YWJj", "abc", ""},
      {"YW\r\nJj\n", "abc", ""},
      {"YQ=\n=", "a", ""},
      {"YWJ", "", "illegal base64 data at input byte 0"},
      {"YWJjZ", "", "illegal base64 data at input byte 4"},
      {"YQ=", "", "illegal base64 data at input byte 3"},
      {"YQ=x", "", "illegal base64 data at input byte 2"},
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"YWI=YWI=", "", "illegal base64 data at input byte 4"},
      {"YW I=", "", "illegal base64 data at input byte 2"},
      {"YWJj!", "", "illegal base64 data at input byte 4"},
      {"YWJj-_==", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = StdDecode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace zenu::base64
