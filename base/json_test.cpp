/*
 * Exercises the JSON layer end to end: the shortest-text number formatter against a golden table,
 * non-finite numbers failing only when the writer finishes, string escaping with replacement of
 * bad UTF-8, key order and indentation of the streaming Writer against Marshal of a key-sorted
 * Value, and strict typed decoding through Field. Writer calls chain, and each test unwraps the
 * Result that Finish returns.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_value.h"

namespace zenu::json {
namespace {

// The table pins where plain and exponent notation meet: 0.000001 stays plain but 1e-7 switches,
// and 123456789012345678e3 (about 1.2e20) stays plain, padded with zeros past its shortest
// round-trip digits, while 1e21 switches.
TEST(JsonWriter, NumberGoldenTable) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {205.0, "205"},       {1e-7, "1e-7"},           {1e21, "1e+21"},
      {24000000, "24000000"}, {0.00001, "0.00001"},   {0.000001, "0.000001"},
      {123456789012345678e3, "123456789012345680000"}, {-2.5, "-2.5"},
      {0.1, "0.1"},         {1.0 / 3.0, "0.3333333333333333"}, {0, "0"},
      {1.5e300, "1.5e+300"}, {-1e-10, "-1e-10"},
  };
  for (const auto& c : cases) {
    auto s = FormatDouble(c.in);
    // The streamed message names the expected text, so a failing case can be identified.
    ASSERT_TRUE(s) << c.want;
    EXPECT_EQ(*s, c.want);
  }
  // Float input is formatted at float precision, so 0.1f gives "0.1" and not the digits it would
  // show once widened to double.
  EXPECT_EQ(*FormatFloat(0.1f), "0.1");
  EXPECT_EQ(*FormatFloat(1234.5f), "1234.5");
}

TEST(JsonWriter, NonFiniteIsAnEncodingError) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Writer w;
    // The chain carries on after the bad number; the failure appears only from Finish, as
    // ErrUnsupportedValue.
    w.BeginObject().Field("x", v).EndObject();
    auto r = w.Finish();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnsupportedValue));
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"tab\tnl\n\"q\"\\", R"("tab\tnl\n\"q\"\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"bad\xff\xfe utf8", R"("bad\ufffd\ufffd utf8")"},
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},  // overlong form
      {"ไทย 中文", "\"ไทย 中文\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.want) << c.in;
}

// The Writer emits keys in call order, so the record keeps z_first before a_second, while Marshal
// of a Value emits the sorted keys alpha then zeta.
TEST(JsonWriter, RecordInsideSortedObjectAndIndentation) {
  // An on-the-spot object (sorted keys) holding a record (declared order).
  Value onTheSpot = {{"zeta", 1}, {"alpha", true}};
  Writer w;
  w.BeginObject();
  w.Key("alpha").Bool(true);
  w.Key("record").BeginObject().Field("z_first", 1).Field("a_second", "x").EndObject();
  w.Key("zeta").Int(1);
  w.EndObject();
  EXPECT_EQ(*w.Finish(), R"({"alpha":true,"record":{"z_first":1,"a_second":"x"},"zeta":1})");
  EXPECT_EQ(*Marshal(onTheSpot), R"({"alpha":true,"zeta":1})");

  Writer ind("  ");
  ind.BeginObject().Field("a", 1).Key("list").BeginArray().Int(1).Int(2).EndArray();
  ind.Key("empty").BeginArray().EndArray().Key("obj").BeginObject().EndObject().EndObject();
  // Empty containers stay "[]" and "{}" with no line break inside, and a key is followed by ": "
  // only when indenting.
  EXPECT_EQ(*ind.Finish(),
            "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
}

TEST(JsonDecode, StrictTypes) {
  auto v = Parse(R"({"s":"x","n":5,"f":1.5,"b":true,"nul":null,"arr":[1,2],"big":4294967296})");
  ASSERT_TRUE(v);
  std::string s = "keep";
  int n = 0;
  double f = 0;
  bool b = false;
  std::optional<int> opt = 3;
  std::vector<int> arr;
  // Field returns an Error that is true on failure, so EXPECT_FALSE means the decode succeeded.
  EXPECT_FALSE(Field(*v, "s", s));
  EXPECT_FALSE(Field(*v, "n", n));
  EXPECT_FALSE(Field(*v, "f", f));
  EXPECT_FALSE(Field(*v, "b", b));
  // A null resets the optional even though it held 3.
  EXPECT_FALSE(Field(*v, "nul", opt));
  EXPECT_FALSE(Field(*v, "arr", arr));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 5);
  EXPECT_EQ(f, 1.5);
  EXPECT_TRUE(b);
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ(arr, (std::vector<int>{1, 2}));

  std::string missing = "zero";
  // An absent key leaves the target as it was.
  EXPECT_FALSE(Field(*v, "absent", missing));
  EXPECT_EQ(missing, "zero");

  int wrong = 0;
  Error e = Field(*v, "s", wrong);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "json: cannot unmarshal string into field s of type integer");
  // A number with a fraction does not decode into an integer type.
  EXPECT_TRUE(Field(*v, "f", wrong));    // 1.5 is not an integer
  // 4294967296 is 2^32, above the largest int.
  EXPECT_TRUE(Field(*v, "big", wrong));  // out of int range
  EXPECT_FALSE(Parse("{bad"));
}

}  // namespace
}  // namespace zenu::json
