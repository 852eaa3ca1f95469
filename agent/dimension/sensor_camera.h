// The camera seam of the sensor over the real parts: the camera library
// binding for the version and the live session for everything else.
#pragma once

#include <memory>

#include "agent/dimension/sensor.h"
#include "dorix/live/session.h"

namespace zenu::dimension {

// The program's camera. opt carries the session's clock, loader and folders;
// its defaults are the program's own (the process-wide loader of the carried
// library).
std::shared_ptr<CameraLibrary> LiveCamera(dorix::live::Options opt = {});

}  // namespace zenu::dimension
