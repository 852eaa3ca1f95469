// Repairing a damaged calibration block: bytes that read as 0xFF or differ
// from read to read are rebuilt from further reads, from the bytes every
// payload holds at fixed places, from the other depth mode's block (the same
// outside the lens intrinsics), and finally by trying the remaining doubtful
// bytes against the block's stored MD5 digest. A repair is kept in the
// per-user cache under a name made of that digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dorix::live {

using Bytes = std::vector<std::uint8_t>;

// The payload bytes every calibration payload holds: the keys and lengths that
// open fields 1 and 2.
inline constexpr std::array<std::pair<std::size_t, std::uint8_t>, 13> fixedBytes = {{
    {0, 0x0A}, {1, 0x14}, {2, 0x0D}, {7, 0x15}, {12, 0x1D}, {17, 0x25},
    {22, 0x12}, {23, 0x19}, {24, 0x0D}, {29, 0x15}, {34, 0x1D}, {39, 0x25}, {44, 0x2D},
}};
bool isFixed(std::size_t pos);
// Payload positions 2 to 21 outside fixedBytes: the lens intrinsics, which
// differ between the two modes of one camera.
bool inMatrix(std::size_t pos);

// One doubtful byte and its candidate values in trial order.
struct doubt {
  std::size_t pos = 0;
  Bytes vals;
};

// The first read, with every byte that differs in any later read made 0xFF.
Bytes mergeReads(std::span<const Bytes> reads);
// Whether the bytes from pos onwards are a run of 0xFF ending in 0x01 at most
// 9 places further on: a negative varint, left as it is.
bool negativeVarint(std::span<const std::uint8_t> b, std::size_t pos);
bool containsByte(std::span<const std::uint8_t> list, std::uint8_t v);

// The search's limit on combinations.
inline constexpr std::uint64_t kMaxCombinations = 2'097'152;

// Rebuilds the payload of a damaged block from reads of it and of the other
// mode's block (payloads, already split) so that it matches the stored digest
// (the block's first 16 bytes). workers: threads for the search, 0 for one per
// processor; the result does not depend on it.
zenu::Result<Bytes> RepairBlock(std::span<const std::uint8_t> stored, std::span<const Bytes> reads,
                                std::span<const Bytes> otherReads, bool trustOther, std::span<const Bytes> known,
                                int workers = 0);

// The built-in calibration payloads of the mode of this width (width x
// width*3/4), in name order.
std::vector<Bytes> knownBlocks(int width);

// Reads a whole calibration block of the mode of this depth width from the camera.
using BlockReader = std::function<zenu::Result<Bytes>(int depthWidth)>;

struct Repaired {
  Bytes Payload;
  std::string Source;  // where the payload came from, for the operator
};

// The repair cache file of a block for a mode: <cache>/dorix/calib/<digest>_<W>x<H>.pb.
std::filesystem::path repairCachePath(const std::filesystem::path& cacheDir, std::span<const std::uint8_t> digest,
                                      int width, int height);

// Repairs the damaged block of the mode width x height. readBlock reads the
// camera's blocks again (empty for a replay, which can only use the cache);
// cacheDir is the per-user cache folder (empty when unknown: no cache).
zenu::Result<Repaired> repairCalibration(std::span<const std::uint8_t> block, int width, int height,
                                         const BlockReader& readBlock, const std::filesystem::path& cacheDir);

}  // namespace dorix::live
