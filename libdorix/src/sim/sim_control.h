// Run-time control of the simulated camera through one extra export of the
// Linux build. The command is a JSON object:
//   {"op": "place_box", "x": 0.5, "y": 0.5, "width": 0.3, "length": 0.25, "height_mm": 150}
//     (centre and footprint as fractions of the picture; every key optional)
//   {"op": "remove_box"} | {"op": "unplug"} | {"op": "replug"} | {"op": "tear_next"}
//   {"op": "pause"} | {"op": "resume"}
// with an optional "device" (index in enumeration order; default: every one).
// The reply is {"ok":true} or {"error":"..."}, cut to fit `capacity` with a
// NUL; the result is 0, or -7 for a refused command.
#pragma once

#include <cstdint>

#include "libdorix/include/dorix.h"

extern "C" DORIX_API int32_t dorix_sim_control(const char* json, char* reply, uint32_t capacity);
