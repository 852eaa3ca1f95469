// Auto exposure's rule: from the infrared brightness inside the measuring
// frame, the next integration time of the camera.
#pragma once

#include <chrono>
#include <mutex>

#include "agent/dimension/captured_frame.h"
#include "agent/dimension/roi.h"
#include "agent/dimension/sensor.h"
#include "base/timefmt.h"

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

// How long the picture needs after a change of the integration time before
// it is measured or used for the next step.
inline constexpr std::chrono::milliseconds kExposureSettle{2500};

// Auto exposure's state, kept by the coordinator under its lock.
struct ExposureRecord {
  int Micros = 0;          // the current value; 0: not read from the camera yet
  zenu::SysTime Changed{};  // the last change; the zero time: none
};

// Less than the settling time has passed since the last change.
bool exposureSettling(const ExposureRecord& rec, zenu::SysTime now);

// One step of auto exposure for a fresh frame captured at `at`. mu guards rec
// and roi (the measuring frame); the camera is asked outside it. Does nothing
// unless src also offers exposureControl and a frame is given, or while the
// last change is younger than the settling time. Reads the camera's value first
// when none is known; sets the next value, reads it back, and logs the change.
// A refused set is logged and starts a new settling time. True when the
// integration time was changed.
bool autoExpose(std::mutex& mu, ExposureRecord& rec, const ROI& roi, frameSource* src, const CapturedFrame* frame,
                zenu::SysTime at, const LogFunc& log);

}  // namespace zenu::dimension
