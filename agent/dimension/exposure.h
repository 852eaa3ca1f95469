// Auto exposure's rule: from the infrared brightness inside the measuring
// frame, the next integration time of the camera.
#pragma once

#include "agent/dimension/captured_frame.h"
#include "agent/dimension/roi.h"

namespace zenu::dimension {

// Integration-time limits in microseconds: the floor every drop respects, and
// the camera's ceilings in the 320-wide and 640-wide modes.
inline constexpr int kExposureFloorUS = 150;
inline constexpr int kExposureCeilingNarrowUS = 580;
inline constexpr int kExposureCeilingUS = 1800;
// Brightness the 99.5th infrared percentile, less its offset, is steered to.
inline constexpr int kExposureTargetIR = 680;
inline constexpr int kExposureIROffset = 120;

// The next integration time for current time e (µs) from the frame's pixels in
// rect (columns x0 to x1 - 1, rows y0 to y1 - 1; parts outside the frame are
// ignored). Returns e unchanged when e ≤ 0, there is no frame, its lists do not
// both hold width × height samples, or the rectangle holds no pixel.
//
// More than 0.2 % saturated pixels (depth 1) drops to 60 % at once, as does a
// percentile above 1000; a percentile at or below the offset jumps to the
// ceiling; otherwise the time rises only by steps of at least 20 %, never
// above the ceiling, and never falls below the floor.
int nextExposure(int e, const CapturedFrame* frame, PixelRect rect);

}  // namespace zenu::dimension
