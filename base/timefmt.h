// Time texts. GMT+7 is a fixed UTC offset of 25,200 s (never a zone name);
// local time comes from the C library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zenu {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr int kGMT7Offset = 7 * 3600;

struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;   // 0 … 999,999,999
  int offset;      // seconds east of UTC
  int weekday;     // 0 = Sunday
  int yday;        // 1 … 366
};

// Broken-down time at a fixed offset from UTC.
CivilTime ToCivil(SysTime t, int offsetSeconds);
// Broken-down local time (C library rules, TZ honoured).
CivilTime ToLocal(SysTime t);
// The offset of GMT+7 as a civil time.
inline CivilTime ToGMT7(SysTime t) { return ToCivil(t, kGMT7Offset); }

// "2006/01/02 15:04:05" (19 characters).
std::string FormatLogStamp(const CivilTime& c);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped (no point
// when none is left): 2006-01-02T15:04:05.999999999+07:00, "Z" for UTC.
std::string FormatRFC3339Nano(const CivilTime& c);
// RFC 3339 without fraction: 2006-01-02T15:04:05+07:00, "Z" for UTC.
std::string FormatRFC3339(const CivilTime& c);
// Reads the RFC 3339 forms the program writes: a "T", seconds with an optional fraction of up to
// nine digits, "Z" or a ±hh:mm offset. None for anything else.
std::optional<SysTime> ParseRFC3339(std::string_view text);
// "15:04:05.000" (milliseconds always three digits).
std::string FormatClockMillis(const CivilTime& c);

int64_t UnixNanos(SysTime t);
int64_t UnixMillis(SysTime t);
int64_t UnixSeconds(SysTime t);
SysTime FromUnixNanos(int64_t ns);

// A duration as hours, minutes and seconds with the larger units only when
// needed, or in ms/µs/ns below a second: "1.5s", "2m0s", "1h0m0s", "300ms", "0s".
std::string DurationString(Duration d);

}  // namespace zenu
