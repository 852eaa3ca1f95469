// The calibration's formats (EEPROM block layout, payload field numbers) and its
// record, without the parser's dependencies, so that the payload builder (and
// the camera simulator through it) can share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dorix {

// Block layout (little-endian): MD5 of the payload, marker, two unread bytes,
// payload length, payload.
inline constexpr std::size_t kBlockDigestSize = 16;
inline constexpr std::size_t kBlockMarkerOffset = 16;
inline constexpr std::uint8_t kBlockMarker[4] = {0x01, 0x02, 0x03, 0x04};
inline constexpr std::size_t kBlockLengthOffset = 22;
inline constexpr std::size_t kBlockHeadSize = 24;
// An EEPROM byte that could not be read comes back as this.
inline constexpr std::uint8_t kUnreadByte = 0xFF;

// One camera's calibration, as the depth pipeline consumes it. Not changed after
// parsing.
struct Calibration {
  float Fx = 0, Fy = 0, Cx = 0, Cy = 0;         // intrinsics in pixels of the block's mode
  float K1 = 0, K2 = 0, P1 = 0, P2 = 0, K3 = 0;  // lens distortion
  std::int32_t GlobalOffset80 = 0;              // mm
  std::int32_t GlobalOffset100 = 0;             // mm
  std::vector<std::int32_t> WigglingError80;    // mm per 50 mm of distance, from 0
  std::vector<std::int32_t> WigglingError100;
  std::vector<float> Fitting80;                 // 3 segments of 6 coefficients + upper column bound
  std::vector<float> Fitting100;
  std::vector<float> TempOffset80;              // temperature polynomial, 4 coefficients
  std::vector<float> TempOffset100;
  std::string SerialNumber;
  std::int32_t DepthOffset = 0;                 // mm added to every depth value

  bool operator==(const Calibration&) const = default;
};

inline constexpr std::size_t kFittingValues = 21;
inline constexpr std::size_t kTempCoefficients = 4;

// Payload field numbers.
enum CalibrationField : std::uint64_t {
  kFieldIntrinsics = 1,
  kFieldDistortion = 2,
  kFieldGlobalOffset80 = 3,
  kFieldGlobalOffset100 = 4,
  kFieldWiggling80 = 5,
  kFieldWiggling100 = 6,
  kFieldFitting80 = 7,
  kFieldFitting100 = 8,
  kFieldTempOffset80 = 9,
  kFieldTempOffset100 = 10,
  kFieldSerialNumber = 11,
  kFieldDepthOffset = 12,
};

}  // namespace dorix
