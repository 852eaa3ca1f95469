/*
 * Table-driven checks of parseLineWithModel across the three line formats, of toKg's unit factors,
 * and of ScaleReading's JSON form. Each case gives the inputs and either the expected reading or
 * the exact error message. That also pins the wording built by parseDecimal, regexErrorText and
 * the parsers' wrapping.
 */
#include "agent/scale/parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/format.h"

namespace zenu::scale {
namespace {

// A fixed time, so each reading's Timestamp can be compared exactly and the JSON timestamp text is
// known.
const SysTime kNow = FromUnixNanos(1767323045500000000LL);

// Captures digits and points as weight, then an optional lower-case unit; when the unit group does
// not take part, the default unit is used.
constexpr const char* kWeightUnit = R"(W:\s*(?P<weight>[\d.]+)\s*(?P<unit>[a-z]+)?)";

// Fields follow parseLineWithModel's arguments. A null err means success is expected and status,
// kg and unit apply; otherwise only err is checked.
struct Case {
  const char* name;
  const char* model;
  const char* regex;
  const char* defUnit;
  const char* line;
  // expected reading, or the error text when `err` is set
  const char* status;
  double kg;
  const char* unit;
  const char* err;
};

TEST(ParseLineWithModel, Table) {
  // "upper-case unit" fails because suffixes are case-sensitive, "unit alone" leaves an empty
  // number, and the duplicate-name cases show that the last same-named group wins even when it
  // matched nothing.
  const Case cases[] = {
      // plain number with an optional unit
      {"grams by default", "QARV-K7", "", "g", "1234", "stable", 1.234, "g", nullptr},
      {"kg suffix", "QARV-K7", "", "g", "1.5kg", "stable", 1.5, "kg", nullptr},
      {"pounds with a blank", "QARV-K7", "", "g", "2 lb", "stable", 0.907184, "lb", nullptr},
      {"ounces", "QARV-K7", "", "g", "10oz", "stable", 0.283495, "oz", nullptr},
      {"kg default", "QARV-K7", "", "kg", "0.75", "stable", 0.75, "kg", nullptr},
      {"any other model", "Acme 9000", "", "kg", "  -0.5 kg \r", "stable", -0.5, "kg", nullptr},
      {"blanks inside", "QARV-K7", "", "g", "1 234 g", "stable", 1.234, "g", nullptr},
      {"exponent", "QARV-K7", "", "kg", "1.5e1", "stable", 15, "kg", nullptr},
      {"underflow is zero", "QARV-K7", "", "kg", "1e-400", "stable", 0, "kg", nullptr},
      {"unlisted unit kept", "QARV-K7", "", "t", "3", "stable", 3, "t", nullptr},
      {"upper-case unit", "QARV-K7", "", "g", "12.5 KG", "", 0, "",
       "failed to parse weight '12.5 KG': strconv.ParseFloat: parsing \"12.5KG\": invalid syntax"},
      {"decimal comma", "QARV-K7", "", "kg", "1,5", "", 0, "",
       "failed to parse weight '1,5': strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
      {"NaN", "QARV-K7", "", "kg", "NaN", "", 0, "",
       "failed to parse weight 'NaN': strconv.ParseFloat: parsing \"NaN\": invalid syntax"},
      {"Inf", "QARV-K7", "", "kg", "+Inf", "", 0, "",
       "failed to parse weight '+Inf': strconv.ParseFloat: parsing \"+Inf\": invalid syntax"},
      {"hex float", "QARV-K7", "", "kg", "0x1p3", "", 0, "",
       "failed to parse weight '0x1p3': strconv.ParseFloat: parsing \"0x1p3\": invalid syntax"},
      {"overflow", "QARV-K7", "", "kg", "1e400", "", 0, "",
       "failed to parse weight '1e400': strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"unit alone", "QARV-K7", "", "g", "kg", "", 0, "",
       "failed to parse weight 'kg': strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"blank line", "QARV-K7", "", "g", " \t ", "", 0, "", "empty line"},
      {"empty line, custom model", "other", "", "g", "", "", 0, "", "empty line"},

      // status, field, value
      {"comma stable", "QARV-40B/QARV-220", "", "g", "ST,GS,+0001.234kg", "stable", 1.234, "kg", nullptr},
      {"comma unstable grams", "QARV-40B/QARV-220", "", "g", "US,NT,  500 g", "unstable", 0.5, "g", nullptr},
      {"comma without unit is kg", "QARV-40B/QARV-220", "", "g", "ST,GS,1.5", "stable", 1.5, "kg", nullptr},
      {"comma status trimmed", "QARV-40B/QARV-220", "", "g", " ST ,GS,2lb", "stable", 0.907184, "lb", nullptr},
      {"comma two fields", "QARV-40B/QARV-220", "", "g", "ST,1.5kg", "", 0, "",
       "expected comma-separated format: ST,1.5kg"},
      {"comma extra commas stay in the value", "QARV-40B/QARV-220", "", "g", "ST,GS,1,5kg", "", 0, "",
       "failed to parse weight '1,5': strconv.ParseFloat: parsing \"1,5\": invalid syntax"},

      // custom expression
      {"regex with unit", "other", kWeightUnit, "g", "W: 250 g", "stable", 0.25, "g", nullptr},
      {"regex default unit", "other", kWeightUnit, "g", "W: 250", "stable", 0.25, "g", nullptr},
      {"regex kg", "other", kWeightUnit, "g", "W: 1.25 kg", "stable", 1.25, "kg", nullptr},
      {"regex no match", "other", kWeightUnit, "g", "W: none", "", 0, "", "regex did not match: W: none"},
      {"regex not configured", "other", "", "g", "W: 250", "", 0, "", "no custom regex configured"},
      {"regex without weight group", "other", R"(\d+)", "g", "250", "", 0, "",
       "regex has no 'weight' group match"},
      {"regex weight not a number", "other", R"((?P<weight>[\d. ]+x))", "g", "1 2x", "", 0, "",
       "failed to parse weight '12x': strconv.ParseFloat: parsing \"12x\": invalid syntax"},
      {"regex blanks removed", "other", R"((?P<weight>[\d ]+))", "kg", "1 500", "stable", 1500, "kg", nullptr},
      {"duplicate names: the last counts", "other", R"((?P<weight>\d+) (?P<weight>\d+))", "kg", "1 2",
       "stable", 2, "kg", nullptr},
      {"duplicate names: the last counts even when empty", "other",
       R"((?P<weight>\d+)x|(?P<weight>\d+)y)", "kg", "5x", "", 0, "", "regex has no 'weight' group match"},
      {"duplicate names: second alternative", "other", R"((?P<weight>\d+)x|(?P<weight>\d+)y)", "kg",
       "5y", "stable", 5, "kg", nullptr},
      {"invalid regex", "other", "(abc", "g", "abc", "", 0, "",
       "invalid regex: error parsing regexp: missing closing ): `(abc`"},
      {"invalid repetition", "other", "a**", "g", "abc", "", 0, "",
       "invalid regex: error parsing regexp: invalid nested repetition operator: `**`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes kNow, so each successful reading's Timestamp must equal it.
    auto r = parseLineWithModel(c.line, c.model, c.regex, c.defUnit, kNow);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.has_value());
      // Messages are compared whole, so any change to an error's wording or to the order of
      // wrapping breaks these cases.
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Status, c.status);
    // EXPECT_DOUBLE_EQ allows a few ULPs, which covers products such as 2 × 0.453592.
    EXPECT_DOUBLE_EQ(r->WeightKg, c.kg);
    EXPECT_EQ(r->Unit, c.unit);
    // Raw is the input trimmed at both ends, whatever the model.
    EXPECT_EQ(r->Raw, std::string(TrimSpace(c.line)));
    EXPECT_EQ(r->Timestamp, kNow);
  }
}

TEST(ToKg, UnitsAreExact) {
  EXPECT_DOUBLE_EQ(toKg(500, "g"), 0.5);
  EXPECT_DOUBLE_EQ(toKg(1, "lb"), 0.453592);
  EXPECT_DOUBLE_EQ(toKg(1, "oz"), 0.0283495);
  // Unit matching is exact, so upper-case and unknown names leave 7 unchanged.
  for (const char* same : {"kg", "", "KG", "G", "t"}) EXPECT_DOUBLE_EQ(toKg(7, same), 7) << same;
}

TEST(ScaleReading, JSON) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With TZ set to UTC above, local time is UTC, so the expected timestamp text holds on any
  // machine.
  auto r = parseLineWithModel("1234", "QARV-K7", "", "g", kNow);
  ASSERT_TRUE(r.has_value());
  json::Writer w;
  r->WriteJSON(w);
  // weight_kg is converted (1234 g gives 1.234) while unit stays "g".
  EXPECT_EQ(*w.Finish(),
            R"({"status":"stable","weight_kg":1.234,"unit":"g","raw":"1234","timestamp":"2026-01-02T03:04:05.5Z"})");
}

}  // namespace
}  // namespace zenu::scale
