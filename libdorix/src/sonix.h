// The Sonix bridge protocol over the extension unit: register writes, the I2C
// master (sensor at 0x10, EEPROM at 0x50) and the calibration block checks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "libdorix/src/camera.h"
#include "libdorix/src/error.h"
#include "libdorix/src/runtime.h"

namespace libdorix::sonix {

inline constexpr uint8_t kSensorAddress = 0x10;
inline constexpr uint8_t kEepromAddress = 0x50;
inline constexpr uint16_t kIntegrationRegister = 0x0202;
inline constexpr uint16_t kIntegrationMax = 28;
inline constexpr uint32_t kEepromSize = 65536;
inline constexpr uint32_t kMaxChunk = 5;
inline constexpr uint32_t kEepromAttempts = 3;
inline constexpr uint32_t kEepromRetrySleepMs = 2;
inline constexpr uint32_t kStatusPolls = 10;
inline constexpr uint32_t kStatusPollSleepMs = 1;
inline constexpr uint8_t kStartTransaction = 0x10;

// Calibration block as the library checks it.
inline constexpr uint32_t kBlockHeaderSize = 24;
inline constexpr uint32_t kBlockMarker = 0x04030201;  // bytes 01 02 03 04 at offset 16
inline constexpr uint32_t kBlockMarkerOffset = 16;
inline constexpr uint32_t kBlockLengthOffset = 22;
inline constexpr uint32_t kBlockMaxPayload = 2024;
inline constexpr uint32_t kBlockMaxSize = kBlockHeaderSize + kBlockMaxPayload;  // 2048
inline constexpr uint16_t kBlockAddress320 = 0x0400;
inline constexpr uint16_t kBlockAddress640 = 0x0C00;

// I2C status bits: 0x04 finished, 0x08 failed (no acknowledge).
inline constexpr uint8_t kStatusDone = 0x04;
inline constexpr uint8_t kStatusMask = 0x0C;

// The I2C steps under the Camera operations; the caller holds the bridge lock.
// A write with data is refused unless it is the sensor's integration time
// register (slave 0x10, register 0x0202, two bytes); a read returns all five
// data registers, the n bytes read in the last n.
Status i2c_write(Runtime& runtime, Bridge& bridge, uint8_t slave, uint16_t reg, uint32_t address_length,
                 std::span<const uint8_t> data);
LibResult<std::array<uint8_t, kMaxChunk>> i2c_read(Runtime& runtime, Bridge& bridge, uint8_t slave,
                                                   uint16_t reg, uint32_t n);

}  // namespace libdorix::sonix
