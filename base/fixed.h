// Go's %.Nf for texts the system shows: fixed notation with N decimals,
// rounded correctly (ties to even on the exact binary value, as Go and fmt do),
// and Go's spellings NaN, +Inf and -Inf where fmt would write nan and inf.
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
