// The built-in calibrations the program carries (dorix/knowncalib): we have no
// camera units to read, so these are generated, realistic payloads for two
// made-up units, one per depth mode. make_knowncalib writes the files; a test
// checks that the carried files are exactly what this code builds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dorix/calibration_format.h"

namespace zenu::testing::camera {

inline constexpr int kKnownUnits = 2;
inline constexpr std::size_t kKnownPayloadSize = 789;

// Serial number of unit 0 or 1.
std::string KnownUnitSerial(int unit);
// The unit's calibration for the depth mode of this width (320 or 640).
dorix::Calibration KnownUnitCalibration(int unit, int width);
// Its payload: fields 1 to 11 and fields 13 to 19 (ignored by the program), 789 bytes.
std::vector<std::uint8_t> KnownUnitPayload(int unit, int width);
// The carried file name: serial, "_", mode, ".pb".
std::string KnownUnitFileName(int unit, int width);

}  // namespace zenu::testing::camera
