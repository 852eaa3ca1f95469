/*
 * Checks Quote's escapes, EscapeControl's one-line output, and the list, float and trim forms
 * against expected strings.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace zenu {
namespace {

TEST(Format, QuoteLikeGo) {
  EXPECT_EQ(Quote("hi"), "\"hi\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  // The embedded zero byte needs an explicit length; it and DEL print as \x00 and \x7f.
  EXPECT_EQ(Quote(std::string("\x00\x7f", 2)), R"("\x00\x7f")");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  EXPECT_EQ(Quote("ไทย"), "\"ไทย\"");
  EXPECT_EQ(Quote("\u200b"), R"("\u200b")");
}

TEST(Format, EscapeControlKeepsOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A-100", "A-100"},
      {"\n[ERROR] x", R"(\n[ERROR] x)"},
      {"a\r\nb", R"(a\r\nb)"},
      {std::string("\x00\t\x1b\x7f", 4), R"(\u0000\u0009\u001b\u007f)"},
      {"\"q\" \\ ไทย", "\"q\" \\ ไทย"},  // quotes, backslashes and UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
}

TEST(Format, ValuesLikeGo) {
  EXPECT_EQ(ListV(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(ListV(std::vector<int>{}), "[]");
  EXPECT_EQ(FloatV(205.0), "205");
  EXPECT_EQ(FloatV(1e21), "1e+21");
  EXPECT_EQ(FloatV(0.00001), "1e-05");
  EXPECT_EQ(FloatV(1.5), "1.5");
  EXPECT_EQ(TrimSpace("  \t x y \n"), "x y");
}

}  // namespace
}  // namespace zenu
