/*
 * Computes a CRC-32C over depth samples as if each sample were stored low byte first. On
 * little-endian machines the vector's memory is hashed as is. Otherwise samples are packed into a
 * 512-byte buffer, 256 at a time, and the CRC is extended block by block.
 */
#include "agent/dimension/depth_checksum.h"

#include <array>
#include <bit>

#include "base/crc32c.h"

namespace zenu::dimension {

uint32_t depthChecksum(const std::vector<uint16_t>& depth) {
  // An empty frame returns 0 without calling the CRC.
  if (depth.empty()) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    return Crc32c(depth.data(), depth.size() * sizeof(uint16_t));
  } else {
    // Low byte first whatever the machine's order, a block at a time.
    uint32_t crc = 0;
    std::array<uint8_t, 512> buf;
    for (size_t i = 0; i < depth.size();) {
      size_t k = 0;
      for (; k < buf.size() && i < depth.size(); k += 2, ++i) {
        buf[k] = static_cast<uint8_t>(depth[i]);
        buf[k + 1] = static_cast<uint8_t>(depth[i] >> 8);
      }
      crc = Crc32cExtend(crc, buf.data(), k);
    }
    return crc;
  }
}

}  // namespace zenu::dimension
