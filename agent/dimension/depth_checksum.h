// Tells one depth frame from another without keeping the old one.
#pragma once

#include <cstdint>
#include <vector>

namespace zenu::dimension {

// 0 for no samples; otherwise the CRC-32C of the samples' bytes, each sample
// as two bytes, low byte first.
uint32_t depthChecksum(const std::vector<uint16_t>& depth);

}  // namespace zenu::dimension
