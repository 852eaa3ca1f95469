// Turns one line from a serial scale into a reading in kilograms, by the line
// format of the configured scale model.
#pragma once

#include <string>
#include <string_view>

#include "agent/scale/reading.h"
#include "base/error.h"

namespace zenu::scale {

inline constexpr std::string_view kModelCustom = "other";
inline constexpr std::string_view kModelCommaSeparated = "QARV-40B/QARV-220";
inline constexpr std::string_view kModelDefault = "QARV-K7";

// The one entry: picks the format by model ("other": the custom expression;
// "QARV-40B/QARV-220": status,field,value; anything else: a number with an
// optional unit). `now` becomes the reading's time.
Result<ScaleReading> parseLineWithModel(std::string_view line, std::string_view model,
                                        std::string_view customRegex,
                                        std::string_view defaultUnit, SysTime now);

// A custom RE2 expression (named groups written `(?P<name>…)`) with the groups
// `weight` and (optionally) `unit`; compiled for every line.
Result<ScaleReading> parseWithRegex(std::string_view line, std::string_view expr,
                                    std::string_view defaultUnit, SysTime now);
// "ST,GS,+0001.234kg": status, an ignored field, the value with an optional unit.
Result<ScaleReading> parseCommaSeparated(std::string_view status, std::string_view ignored,
                                         std::string_view value, std::string_view line,
                                         SysTime now);
// "1234", "1.5kg", "2 lb": a number with an optional unit suffix.
Result<ScaleReading> parseSimpleNumericWithUnit(std::string_view line,
                                                std::string_view defaultUnit, SysTime now);

// Kilograms from a number in `unit` ("g", "lb", "oz"); any other unit text,
// "kg" and "" included, leaves the number as it is.
double toKg(double value, std::string_view unit);

// A decimal number, read to the nearest double: an optional sign,
// digits with an optional point, an optional exponent. No NaN, Inf, hex or
// underscores; overflow is an error, underflow gives zero.
Result<double> parseDecimal(std::string_view s);

}  // namespace zenu::scale
