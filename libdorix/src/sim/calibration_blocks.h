// The calibration blocks a simulated camera's EEPROM holds unless the scene
// brings its own: a fixed, valid block per depth mode (digest, marker, length,
// payload) of known unit 0, whose frames the simulated camera makes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace libdorix::sim {

inline constexpr uint16_t kBlockAddress320 = 0x0400;
inline constexpr uint16_t kBlockAddress640 = 0x0C00;

// The payload of the built-in block for depth width 320 or 640.
std::vector<uint8_t> BuiltinCalibrationPayload(uint32_t depth_width);

// The whole block: MD5 of the payload, marker 01 02 03 04, length, payload.
std::vector<uint8_t> BuiltinCalibrationBlock(uint32_t depth_width);

// Puts a block into an EEPROM image at an address.
void PlaceBlock(std::vector<uint8_t>& eeprom, uint16_t address, std::span<const uint8_t> block);

}  // namespace libdorix::sim
