// Replay folders as the live session reads them: "frame_NNNN.yuyv" files of
// one raw frame each, and optionally "calibration_block.bin".
//
// Plain C++ only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include "testing/camera/raw_frames.h"
namespace zenu::testing::camera {
// Writes frames 0 .. count − 1 of the stream into dir (which must exist) and,
// when block is not empty, the calibration block. Returns "" or what failed.
std::string WriteReplayFolder(const std::filesystem::path& dir, const RawStream& stream, int count,
                              std::span<const std::uint8_t> block = {});
}  // namespace zenu::testing::camera
