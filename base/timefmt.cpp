/*
 * Converts between system time points, broken-down civil time at a fixed or local UTC offset, and
 * the program's text forms. ToCivil is the core: it adds the offset to the nanosecond count,
 * splits the result with floor division into days, seconds and nanoseconds, and maps the days to a
 * date with civilFromDays. ToLocal only asks the C library for the offset at that second and hands
 * the work to ToCivil. The formatters read a CivilTime, while ParseRFC3339 runs the reverse path
 * through daysFromCivil back to a nanosecond count.
 */
#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace zenu {

namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
  // Eras hold 146097 days (400 years of 365 days plus 97 leap days), so the date follows from
  // plain division. Years here start in March, which puts February's leap day last, and the year
  // is moved back one for January and February.
  z += 719468;
  // Floors the era for negative day counts, so doe stays in 0 … 146096 and the unsigned casts
  // below hold.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Days from 1970-01-01 of y-m-d in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Rounds toward negative infinity, unlike /: floorDiv(-1, 1000000000) is -1 where / gives 0, so an
// instant just before the epoch lands in the previous second.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes whole minutes only and drops any leftover seconds: -9000 gives "-02:30" and 25200 gives
// "+07:00". Every caller here passes zulu as true, so zero is written as "Z".
std::string offsetText(int off, bool zulu) {
  if (off == 0 && zulu) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace

CivilTime ToCivil(SysTime t, int offsetSeconds) {
  int64_t ns = UnixNanos(t) + static_cast<int64_t>(offsetSeconds) * 1000000000LL;
  int64_t secs = floorDiv(ns, 1000000000LL);
  CivilTime c{};
  // For -1 ns, secs floors to -1 and nanos becomes 999999999, so nanos never goes negative.
  c.nanos = ns - secs * 1000000000LL;
  int64_t days = floorDiv(secs, 86400);
  // Because days is floored, rem stays in 0 … 86399. For secs = -1, days is -1 and rem is 86399,
  // which gives 1969-12-31 23:59:59.
  int64_t rem = secs - days * 86400;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.offset = offsetSeconds;
  // days % 7 can be negative in C++, and adding 11 keeps the result positive. For days = -1 the
  // sum is (-1 + 11) % 7 = 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  static const int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  // cum holds the days before each month in a common year. For 1 March of a leap year this gives
  // 59 + 1 + 1 = 61.
  c.yday = cum[c.month - 1] + c.day + ((leap && c.month > 2) ? 1 : 0);
  return c;
}

CivilTime ToLocal(SysTime t) {
  int64_t ns = UnixNanos(t);
  time_t secs = static_cast<time_t>(floorDiv(ns, 1000000000LL));
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_gmtoff counts seconds east of UTC, the same convention as CivilTime::offset, so TZ and DST
  // rules reach ToCivil through it.
  return ToCivil(t, static_cast<int>(tm.tm_gmtoff));
}

std::string FormatLogStamp(const CivilTime& c) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatRFC3339(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, offsetText(c.offset, true));
}

std::string FormatRFC3339Nano(const CivilTime& c) {
  std::string frac;
  // A zero fraction writes no point at all. Otherwise nine digits are written and trailing zeros
  // trimmed, so 120000000 becomes ".12".
  if (c.nanos != 0) {
    frac = fmt::format(".{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, frac, offsetText(c.offset, true));
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  size_t i = 0;
  // n decimal digits at i, or -1.
  auto digits = [&](size_t n) -> int64_t {
    // Too few characters or a non-digit gives -1 without moving i, so a negative result always
    // means failure.
    if (i + n > s.size()) return -1;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int64_t y = digits(4);
  if (y < 0 || !lit('-')) return std::nullopt;
  int64_t mo = digits(2);
  if (mo < 1 || mo > 12 || !lit('-')) return std::nullopt;
  int64_t d = digits(2);
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The day limit depends on the month and on leap years, so 2027-02-29 fails and 2028-02-29
  // passes.
  int dim = mdays[mo - 1] + (mo == 2 && isLeap(static_cast<int>(y)) ? 1 : 0);
  if (d < 1 || d > dim || !lit('T')) return std::nullopt;
  int64_t h = digits(2);
  if (h < 0 || h > 23 || !lit(':')) return std::nullopt;
  int64_t mi = digits(2);
  if (mi < 0 || mi > 59 || !lit(':')) return std::nullopt;
  int64_t sec = digits(2);
  if (sec < 0 || sec > 59) return std::nullopt;
  int64_t nanos = 0;
  if (lit('.')) {
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // More than nine digits fail instead of being rounded. For ".12", n is 2 and nanos is 12,
      // and the loop below scales it by 10^7 to 120000000.
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (s[i++] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (!lit('Z')) {
    // Without "Z" a sign is required, followed by hh:mm with a colon, so "+0700" fails at the
    // colon.
    int sign = lit('+') ? 1 : lit('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    int64_t oh = digits(2);
    if (oh < 0 || oh > 23 || !lit(':')) return std::nullopt;
    int64_t om = digits(2);
    if (om < 0 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (i != s.size()) return std::nullopt;
  // Subtracting the east offset gives UTC: 03:30 at +07:00 becomes 20:30 of the previous day.
  int64_t secs = daysFromCivil(y, static_cast<int>(mo), static_cast<int>(d)) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // A time the nanosecond count cannot hold (before 1677 or after 2262) is not one.
  int64_t ns;
  // Both steps can leave int64. 2262-04-11T23:47:16.854775807Z is exactly INT64_MAX, and one more
  // nanosecond overflows in the add.
  if (__builtin_mul_overflow(secs, 1000000000LL, &ns) || __builtin_add_overflow(ns, nanos, &ns)) return std::nullopt;
  return FromUnixNanos(ns);
}

std::string FormatClockMillis(const CivilTime& c) {
  // Truncates rather than rounds, so 120000000 ns prints as "120".
  return fmt::format("{:02}:{:02}:{:02}.{:03}", c.hour, c.minute, c.second, c.nanos / 1000000);
}

int64_t UnixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(SysTime t) { return floorDiv(UnixNanos(t), 1000000); }
int64_t UnixSeconds(SysTime t) { return floorDiv(UnixNanos(t), 1000000000); }
SysTime FromUnixNanos(int64_t ns) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

std::string DurationString(Duration d) {
  int64_t ns = d.count();
  // Without this early return, zero would print as "0ns".
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating by way of ns + 1 stays in range for the minimum int64, whose magnitude 2^63 fits only
  // in the unsigned value.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto fracText = [](uint64_t v, int digits) {
    // v has `digits` fractional digits; drop trailing zeros.
    std::string s = std::to_string(v);
    std::string whole, frac;
    // A value with no more digits than the fraction width gets a "0" whole part and a zero-padded
    // fraction: v = 5 with digits = 3 gives "0.005".
    if (static_cast<int>(s.size()) <= digits) {
      whole = "0";
      frac = std::string(digits - s.size(), '0') + s;
    } else {
      whole = s.substr(0, s.size() - digits);
      frac = s.substr(s.size() - digits);
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? whole : whole + "." + frac;
  };
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fracText(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = fracText(u, 6) + "ms";
  } else {
    // Hours and minutes appear only when they are non-zero, and hours have no cap. For 120 s, h =
    // 0, m = 2 and s = 0, which gives "2m0s".
    uint64_t secsTotal = u / 1000000000;
    uint64_t fracNs = u % 1000000000;
    uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60, s = secsTotal % 60;
    std::string sec = fracText(s * 1000000000 + fracNs, 9) + "s";
    if (h > 0) out = fmt::format("{}h{}m{}", h, m, sec);
    else if (m > 0) out = fmt::format("{}m{}", m, sec);
    else out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace zenu
