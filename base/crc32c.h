// CRC-32C (Castagnoli polynomial, reflected form 0x82F63B78, initial value and
// final XOR all ones): the checksum that tells one camera frame from another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zenu {

// The CRC-32C of n bytes; 0 for none. Uses the processor's CRC instruction
// when it has one; the result is the same either way.
uint32_t Crc32c(const void* data, size_t n);
inline uint32_t Crc32c(std::span<const uint8_t> bytes) { return Crc32c(bytes.data(), bytes.size()); }

// Continues a checksum: Crc32cExtend(Crc32c(a), b) == Crc32c(a followed by b).
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n);

namespace detail {
// The two implementations, exposed so tests and benchmarks can hold them to
// each other. Both take and return the running (inverted) register.
uint32_t Crc32cPortable(uint32_t reg, const uint8_t* p, size_t n);
// False when the processor lacks SSE4.2 (or is not x86); Crc32cSSE42 may only
// be called when this is true.
bool Crc32cHasSSE42();
uint32_t Crc32cSSE42(uint32_t reg, const uint8_t* p, size_t n);
}  // namespace detail

}  // namespace zenu
