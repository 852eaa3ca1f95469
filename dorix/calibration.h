// The camera's calibration: the EEPROM block that carries it, the digest
// comparison used on damaged blocks, and the record parsed from its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "dorix/calibration_format.h"
#include "dorix/md5.h"
#include "dorix/protobuf.h"

namespace dorix {

struct EEPROMBlock {
  std::span<const std::uint8_t> Payload;  // refers to the block's own bytes
  bool DigestGood = false;                // the payload's MD5 equals the stored digest
};

// Splits a block; a bad digest still gives the payload (DigestGood false) so
// that callers can repair it or match it against other payloads.
zenu::Result<EEPROMBlock> ParseEEPROMBlock(std::span<const std::uint8_t> block);

// Whether a stored digest that may have unreadable bytes matches a computed
// one: at least 16 bytes, at least 12 of the first 16 equal, and every unequal
// one 0xFF in the stored digest.
bool SameMD5(std::span<const std::uint8_t> stored, const Digest& computed);
bool sameMD5(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> payload);

// Parses a bare payload (a calibration file, or a block's payload) and checks
// that the record is usable.
zenu::Result<Calibration> ParseCalibration(std::span<const std::uint8_t> payload);

// A varint field appends its low 32 bits; any other field's bytes are read as a
// run of varints, ending silently at the first malformed one.
void appendInt32s(std::vector<std::int32_t>& out, const Field& f);
// A fixed32 field appends its float; any other field's bytes are read as
// 4-byte little-endian floats, a last group of fewer than 4 bytes ignored.
void appendFloats(std::vector<float>& out, const Field& f);

}  // namespace dorix
