#include "libdorix/src/sim/calibration_blocks.h"

#include <algorithm>

#include "testing/camera/calib_builder.h"
#include "testing/camera/known_units.h"

namespace libdorix::sim {

// The blocks of the first of the known units the program carries, so that a
// camera without a scenario of its own measures true depths.
std::vector<uint8_t> BuiltinCalibrationPayload(uint32_t depth_width) {
  return zenu::testing::camera::KnownUnitPayload(0, depth_width == 640 ? 640 : 320);
}

std::vector<uint8_t> BuiltinCalibrationBlock(uint32_t depth_width) {
  return zenu::testing::camera::BuildEEPROMBlock(BuiltinCalibrationPayload(depth_width));
}

void PlaceBlock(std::vector<uint8_t>& eeprom, uint16_t address, std::span<const uint8_t> block) {
  if (eeprom.size() < 65536) eeprom.resize(65536, 0xFF);
  std::size_t n = std::min<std::size_t>(block.size(), eeprom.size() - address);
  std::copy_n(block.begin(), n, eeprom.begin() + address);
}

}  // namespace libdorix::sim
