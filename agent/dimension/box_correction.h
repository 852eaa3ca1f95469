// The box correction record: heights and sides adjusted by what a reference
// carton of known size measured. It lives inside a table calibration.
#pragma once

#include <array>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"

namespace zenu::dimension {

struct MeasurementResult;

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

  // A measured side s at top depth z: s/A + Beta·s/z + Edge (the distance
  // term only when Beta ≠ 0 and z > 0).
  double side(double s, double z) const;
  // A measured top height S: (S − B)/A.
  double height(double S) const;
  // None when the correction can be applied: all values finite, 0.8 < A <
  // 1.2, −25 < Edge < 25 and |Beta| < 100. Outside these every size would be
  // absurd, Inf or NaN.
  zenu::Error Check() const;

  void WriteJSON(json::Writer& w) const;
  // Reads the keys present; a wrong type or a list of the wrong length fails.
  zenu::Error DecodeJSON(const nlohmann::json& v);

  friend bool operator==(const BoxCorrection&, const BoxCorrection&) = default;
};

// Fits the correction from two raw measurements of a carton lying on two
// faces (null for a pose not measured) and the carton's three sides as
// entered. Refusals carry the operator's text.
Result<BoxCorrection> FitBoxCorrection(const MeasurementResult* pose1, const MeasurementResult* pose2,
                                       const std::array<double, 3>& box);

}  // namespace zenu::dimension
