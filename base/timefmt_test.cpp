/*
 * Checks the time texts end to end: one instant formatted in GMT+7 and in UTC, a table of accepted
 * and rejected RFC 3339 inputs up to the edges of the int64 nanosecond range, a format-then-parse
 * round trip, local time under a set TZ, and duration strings.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace zenu {
namespace {

TEST(TimeFmt, GMT7AndRFC3339) {
  // 2026-12-31 20:30:05.120 UTC is 2027-01-01 03:30:05.12 in GMT+7.
  SysTime t = FromUnixNanos(1798749005120000000LL);
  CivilTime g = ToGMT7(t);
  EXPECT_EQ(FormatLogStamp(g), "2027/01/01 03:30:05");
  EXPECT_EQ(FormatRFC3339Nano(g), "2027-01-01T03:30:05.12+07:00");
  EXPECT_EQ(FormatRFC3339(g), "2027-01-01T03:30:05+07:00");
  EXPECT_EQ(FormatRFC3339Nano(ToCivil(t, 0)), "2026-12-31T20:30:05.12Z");
  EXPECT_EQ(FormatClockMillis(g), "03:30:05.120");
  EXPECT_EQ(FormatRFC3339Nano(ToCivil(FromUnixNanos(1), 0)), "1970-01-01T00:00:00.000000001Z");
  // -1 ns floors into the previous second, so the stamp shows 23:59:59 of the day before, not the
  // epoch.
  EXPECT_EQ(FormatLogStamp(ToCivil(FromUnixNanos(-1), 0)), "1969/12/31 23:59:59");
}

TEST(TimeFmt, ParseRFC3339) {
  const int64_t t = 1798749005120000000LL;  // 2026-12-31 20:30:05.12 UTC
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // Each case pairs a text with its expected nanosecond count, or with nullopt when the parse must
  // fail. The first three cases write the same instant at three different offsets.
  const Case cases[] = {
      {"2026-12-31T20:30:05.12Z", t},
      {"2027-01-01T03:30:05.120000000+07:00", t},
      {"2026-12-31T15:30:05.12-05:00", t},
      {"2026-12-31T20:30:05Z", t - 120000000},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"1969-12-31T23:59:59Z", -1000000000},
      {"2028-02-29T00:00:00Z", 1835395200LL * 1000000000LL},
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2026-12-31 20:30:05Z", std::nullopt},
      {"2026-12-31T20:30:05", std::nullopt},
      {"2026-12-31T20:30:05.Z", std::nullopt},
      {"2026-12-31T20:30:05.1234567891Z", std::nullopt},
      {"2026-12-31T24:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-31T20:30:05+0700", std::nullopt},
      {"2026-12-31T20:30:05Zjunk", std::nullopt},
      {"", std::nullopt},
      // Beyond what a nanosecond count holds.
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999-23:59", std::nullopt},
      {"1677-09-21T00:12:44Z", -9223372036000000000LL},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"0000-01-01T00:00:00+23:59", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(UnixNanos(*got), *c.want) << c.text;
    }
  }
  // What the formatter writes reads back.
  SysTime now = FromUnixNanos(t + 987654321);
  // The added fraction carries into the next second (.12 + .987654321). Because -9000 s is a whole
  // number of minutes, "-02:30" reads back to exactly the same instant.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(ToCivil(now, -9000))), now);
}

TEST(TimeFmt, LocalFollowsTZ) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // TZ is changed for the whole process and applied with tzset, and the old value is restored
  // afterwards so later tests see the original zone. In December New York is five hours behind
  // UTC.
  setenv("TZ", "America/New_York", 1);
  tzset();
  CivilTime l = ToLocal(FromUnixNanos(1798749005120000000LL));
  EXPECT_EQ(l.offset, -5 * 3600);
  EXPECT_EQ(FormatLogStamp(l), "2026/12/31 15:30:05");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TimeFmt, DurationString) {
  using namespace std::chrono;
  EXPECT_EQ(DurationString(0s), "0s");
  // 1500 ms lands in the seconds branch, and its fraction is trimmed to "1.5".
  EXPECT_EQ(DurationString(1500ms), "1.5s");
  EXPECT_EQ(DurationString(120s), "2m0s");
  EXPECT_EQ(DurationString(300ms), "300ms");
  EXPECT_EQ(DurationString(3661s), "1h1m1s");
  EXPECT_EQ(DurationString(-2s), "-2s");
}

}  // namespace
}  // namespace zenu
