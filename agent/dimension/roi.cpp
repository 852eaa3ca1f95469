/*
 * Maps the measuring frame to validity, pixel rectangles, texts and JSON. Every method first asks
 * Whole(), so the zero frame and the exact unit frame behave alike. pixels() falls back to the
 * whole picture whenever Check() reports an error, and describe() prints the inclusive ranges of
 * that rectangle.
 */
#include "agent/dimension/roi.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fixed.h"
#include "base/json_value.h"
#include "base/numeric.h"

namespace zenu::dimension {

namespace {

bool isZero(const ROI& r) { return r.X0 == 0 && r.Y0 == 0 && r.X1 == 0 && r.Y1 == 0; }

// Rounded half away from zero and clipped to [0, limit]; the frame is valid
// here, so the value is finite.
int toPixel(double fraction, int limit) {
  // Example: 0.25 at width 640 gives 160, and 0.50078125 gives 320.5, which rounds to 321.
  const double v = std::round(fraction * limit);
  return ClampTrunc<int>(v, 0, std::max(limit, 0));
}

}  // namespace

bool ROI::Whole() const { return isZero(*this) || (X0 == 0 && Y0 == 0 && X1 == 1 && Y1 == 1); }

zenu::Error ROI::Check() const {
  if (Whole()) return {};
  // Written so that a value that is not a number fails every test.
  const double minSide = kMinFrameSide - kFrameSideSlack;
  // Swapped corners give a negative side and fail. A side from 0.2 to 0.24 is 0.04, below the
  // limit, and fails too.
  if (X0 >= 0 && Y0 >= 0 && X1 <= 1 && Y1 <= 1 && X1 - X0 >= minSide && Y1 - Y0 >= minSide) return {};
  return zenu::Errorf(
      "measuring frame ({}, {})–({}, {}) is outside the picture or narrower than {}% of it",
      FixedV(X0, 3), FixedV(Y0, 3), FixedV(X1, 3), FixedV(Y1, 3), FixedV(kMinFrameSide * 100, 0));
}

PixelRect ROI::pixels(int width, int height) const {
  // Check() yields an error for an invalid frame, so the caller never gets an inverted or too
  // small rectangle.
  if (Whole() || Check()) return {0, 0, width, height};
  return {toPixel(X0, width), toPixel(Y0, height), toPixel(X1, width), toPixel(Y1, height)};
}

std::string ROI::String() const {
  if (Whole()) return "whole picture";
  return fmt::format("x {}–{}%, y {}–{}% of the picture", FixedV(100 * X0, 0), FixedV(100 * X1, 0),
                     FixedV(100 * Y0, 0), FixedV(100 * Y1, 0));
}

std::string ROI::describe(int width, int height) const {
  if (Whole()) return "whole picture";
  const PixelRect p = pixels(width, height);
  // The rectangle is half-open, so the last pixel is one less: 160 to 480 prints as 160–479.
  return fmt::format("x {}–{}, y {}–{} of {}×{} px", p.x0, p.x1 - 1, p.y0, p.y1 - 1, width, height);
}

void ROI::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("x0", X0).Field("y0", Y0).Field("x1", X1).Field("y1", Y1).EndObject();
}

zenu::Error ROI::DecodeJSON(const nlohmann::json& v) {
  // A failing key returns at once and leaves the keys before it already assigned.
  if (zenu::Error e = json::Field(v, "x0", X0)) return e;
  if (zenu::Error e = json::Field(v, "y0", Y0)) return e;
  if (zenu::Error e = json::Field(v, "x1", X1)) return e;
  return json::Field(v, "y1", Y1);
}

}  // namespace zenu::dimension
