// The measuring frame: the part of the picture that is measured, calibrated
// and used for exposure, as fractions of the picture's width and height.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"

namespace zenu::dimension {

// Pixel rectangle [x0, x1) x [y0, y1).
struct PixelRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// (X0, Y0) top-left, (X1, Y1) bottom-right, 0 to 1; JSON keys x0, y0, x1, y1 in
// this order. The zero frame means no frame: the whole picture.
struct ROI {
  double X0 = 0;
  double Y0 = 0;
  double X1 = 0;
  double Y1 = 0;

  // The zero frame or exactly (0, 0, 1, 1).
  bool Whole() const;
  // None when valid: whole, or inside the picture and at least 5 % wide and
  // high (within 1e-9, so a frame drawn exactly 5 % wide passes although
  // 0.25 - 0.2 is slightly below 0.05 in binary).
  zenu::Error Check() const;
  // The selected pixels; the whole picture for a whole or invalid frame.
  PixelRect pixels(int width, int height) const;
  // "whole picture" or "x 25–75%, y 25–75% of the picture".
  std::string String() const;
  // "whole picture" or the inclusive pixel ranges at the given size.
  std::string describe(int width, int height) const;

  // {"x0":…,"y0":…,"x1":…,"y1":…}
  void WriteJSON(json::Writer& w) const;
  // Reads the four keys; absent ones keep their value, a wrong type fails.
  zenu::Error DecodeJSON(const nlohmann::json& v);

  friend bool operator==(const ROI&, const ROI&) = default;
};

// Narrowest frame side as a fraction of the picture, and the slack allowed below it.
inline constexpr double kMinFrameSide = 0.05;
inline constexpr double kFrameSideSlack = 1e-9;

}  // namespace zenu::dimension
