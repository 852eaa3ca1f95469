// The box correction record: heights and sides adjusted by what a reference
// carton of known size measured. It lives inside a table calibration.
#pragma once

#include <array>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"

namespace zenu::dimension {

// JSON keys a, b, edge_mm, beta (left out when 0), box_mm, fit_mm,
// scale_assumed (left out when false), in this order.
struct BoxCorrection {
  double A = 0;     // height scale: measured top height = A × true height + B
  double B = 0;     // height offset, mm
  double Edge = 0;  // constant added to every side, mm
  double Beta = 0;  // distance term of the side correction, mm
  std::array<double, 3> Box{};                 // the carton's sides as entered, mm
  std::array<std::array<double, 3>, 2> Fit{};  // each pose measured again: width, length, height
  bool ScaleAssumed = false;                   // the poses had about the same height, A taken as 1

  void WriteJSON(json::Writer& w) const;
  // Reads the keys present; a wrong type or a list of the wrong length fails.
  zenu::Error DecodeJSON(const nlohmann::json& v);

  friend bool operator==(const BoxCorrection&, const BoxCorrection&) = default;
};

}  // namespace zenu::dimension
