/*
 * Writes a stream's frames into a replay folder: one file per frame index from 0, then the
 * calibration block if one is given. It stops at the first failed write and returns that path with
 * a message; an empty string means every file was written. RawStream::Bytes is repeatable, so
 * rewriting a folder gives identical files.
 */
#include "testing/camera/replay_folder.h"

#include <cstdio>
#include <fstream>

namespace zenu::testing::camera {

namespace {

bool writeFile(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open or write leaves the stream bad, so flush reports either one.
  return bool(f.flush());
}

}  // namespace

std::string WriteReplayFolder(const std::filesystem::path& dir, const RawStream& stream, int count,
                              std::span<const std::uint8_t> block) {
  for (int i = 0; i < count; i++) {
    char name[32];
    // Pads to four digits, so frame 7 becomes frame_0007.yuyv; index 10000 and above widen to
    // five.
    std::snprintf(name, sizeof name, "frame_%04d.yuyv", i);
    if (!writeFile(dir / name, stream.Bytes(std::uint64_t(i)))) return (dir / name).string() + ": write failed";
  }
  if (!block.empty() && !writeFile(dir / "calibration_block.bin", block)) {
    return (dir / "calibration_block.bin").string() + ": write failed";
  }
  return "";
}

}  // namespace zenu::testing::camera
