// The inverse of the depth model: from the depth a scene should read at every
// pixel, one camera's calibration and a sensor temperature, the taps of all four
// frames of a cycle (both frequencies, normal and shuffled), such that the depth
// pipeline reads the scene back. Feeds SamplesFromTaps and RawStream; the camera
// simulator uses it too.
//
// Written apart from the pipeline (double precision, its own fixed-pattern
// surface, lens and temperature models), so that a round trip through both
// checks one against the other.
//
// Plain C++ only.
#pragma once

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "dorix/calibration_format.h"
#include "testing/camera/raw_frames.h"

namespace zenu::testing::camera {

// Scene values besides depths in mm.
inline constexpr float kNoReturn = 0;    // no signal: taps without modulation
inline constexpr float kSaturate = -1;   // a normal-frame tap of both frequencies at 1023

struct SceneTaps {
  int Width = 0, Height = 0;
  std::array<std::vector<Taps>, 4> PerKind;  // indexed by Kind, pixel index x + W·y
  int TempHigh = 1, TempLow = 40;            // the metadata's temperature code
  // Per pixel, the largest error in mm of the depth the modelled camera reads:
  // a calibration whose wiggling table does not join up at the end of a
  // frequency's range leaves a few millimetres of distance there that no phase
  // reaches; elsewhere well below a millimetre.
  std::vector<float> Miss;

  // A tap function over these taps for SamplesFromTaps and RawStream; it keeps
  // its own copy.
  TapFunc Func() const;
};

// depth holds W·H values: the depth in mm the pipeline should output (depth
// offset included) at that pixel, or kNoReturn, or kSaturate. The temperature is
// rounded to the sensor code's resolution (5/27 °C); the calibration must be
// for this depth mode. brightness, when given, holds W·H return strengths
// (1 the strongest, at most 4 times dimmer): the tap level and swing scale
// with it, so the infrared picture shows it while the depth stays.
SceneTaps TapsForScene(const dorix::Calibration& c, int width, int height, float celsius,
                       std::span<const float> depth, std::span<const float> brightness = {});

// The undistorted ray of pixel (x, y), as (x, y) at unit distance along the
// optical axis: the lens model inverted to convergence. A scene drawn along
// these rays is read back where it stands by a pipeline of the same lens.
std::pair<double, double> UndistortedRay(const dorix::Calibration& c, int x, int y);

// The sensor temperature code for a temperature, and the temperature a code means.
int TemperatureCode(float celsius);
float TemperatureOfCode(int code);

}  // namespace zenu::testing::camera
