// Checked float-to-integer conversions: NaN, ±Inf and out-of-range values are
// undefined behaviour in a plain cast, so every such conversion goes through here.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace zenu {

// The truncated value when it fits I, else none.
template <class I, class F>
  requires(std::is_integral_v<I> && std::is_floating_point_v<F>)
constexpr std::optional<I> CheckedTrunc(F v) {
  if (!std::isfinite(v)) return std::nullopt;
  F t = std::trunc(v);
  // Compare in long double so the bounds of 64-bit types are exact enough.
  long double lo = static_cast<long double>(std::numeric_limits<I>::min());
  long double hi = static_cast<long double>(std::numeric_limits<I>::max());
  if (static_cast<long double>(t) < lo || static_cast<long double>(t) > hi) return std::nullopt;
  return static_cast<I>(t);
}

// Rounded half away from zero when it fits I, else none.
template <class I, class F>
  requires(std::is_integral_v<I> && std::is_floating_point_v<F>)
constexpr std::optional<I> CheckedRound(F v) {
  if (!std::isfinite(v)) return std::nullopt;
  return CheckedTrunc<I>(std::round(v));
}

// Truncated and clamped into [lo, hi]; NaN gives lo.
template <class I, class F>
  requires(std::is_integral_v<I> && std::is_floating_point_v<F>)
constexpr I ClampTrunc(F v, I lo, I hi) {
  if (std::isnan(v)) return lo;
  if (v <= static_cast<F>(lo)) return lo;
  if (v >= static_cast<F>(hi)) return hi;
  I t = static_cast<I>(v);
  return t < lo ? lo : (t > hi ? hi : t);
}

}  // namespace zenu
