#include "base/timefmt.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(FormatLogStamp(ToCivil(FromUnixNanos(-1), 0)), "1969/12/31 23:59:59");
}

TEST(TimeFmt, LocalFollowsTZ) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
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
  EXPECT_EQ(DurationString(1500ms), "1.5s");
  EXPECT_EQ(DurationString(120s), "2m0s");
  EXPECT_EQ(DurationString(300ms), "300ms");
  EXPECT_EQ(DurationString(3661s), "1h1m1s");
  EXPECT_EQ(DurationString(-2s), "-2s");
}

}  // namespace
}  // namespace zenu
