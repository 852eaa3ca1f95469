// Fixed notation with N decimals for texts the system shows, rounded
// correctly (ties to even on the exact binary value), with the spellings NaN,
// +Inf and -Inf where fmt would write nan and inf.
#pragma once

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace zenu {

inline std::string FixedV(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, decimals < 0 ? 0 : decimals);
}

}  // namespace zenu
