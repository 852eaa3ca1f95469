// Raw frames of the simulated camera: the camera's YUY2 layout (two bytes per
// 10-bit sample, row 0 a metadata line) with a four-frame modulation cycle and
// a table, optionally with a box on it, seen from above. The frames are those
// of known unit 0 (whose blocks the simulated EEPROM holds), made with the
// inverse depth model, so that the depth pipeline reads the scene back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace libdorix::sim {

// A box on the table: its centre and footprint as fractions of the picture,
// and its height.
struct SimBox {
  double x = 0.5, y = 0.5;
  double width = 0.3, length = 0.25;
  double height_mm = 150;
};

struct FrameScene {
  double table_mm = 800;
  std::optional<SimBox> box = SimBox{};
};

// Fills `out` (width × 2 × height bytes) with frame `counter` of the cycle
// 100 MHz normal, 100 MHz shuffled, 80 MHz normal, 80 MHz shuffled.
void SynthesizeRawFrame(uint32_t width, uint32_t height, uint64_t counter, const FrameScene& scene,
                        std::span<uint8_t> out);

// Makes the frames of a scene ahead (about a second for the larger mode), so
// that the first SynthesizeRawFrame of that scene is quick.
void PrepareRawFrames(uint32_t width, uint32_t height, const FrameScene& scene);

}  // namespace libdorix::sim
