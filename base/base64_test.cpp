/*
 * Round-trips inputs of each length from 0 to 6, plus a binary string, through Encode and Decode.
 * It then checks one known encoding and that CR LF mid-input is skipped, and finally checks exact
 * error offsets for malformed inputs.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zenu::base64 {
namespace {

TEST(Base64, RoundTripAndStrictDecode) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto d = Decode(Encode(s));
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(*Decode("Zm9v\r\nYmE="), "fooba");
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9v\x01", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
  };
  // Each bad input must fail, and its message must match exactly, offset included.
  for (const auto& b : bad) {
    auto r = Decode(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().Message(), b.msg) << b.in;
  }
}

}  // namespace
}  // namespace zenu::base64
