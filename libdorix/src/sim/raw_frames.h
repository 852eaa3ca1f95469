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
  bool operator==(const SimBox&) const = default;
};

// A box placed in table coordinates: (a, b) in mm on the table from the point
// where the optical axis meets it (a along the picture's columns when the
// table is not tilted, b along its rows), turned by yaw from the a axis
// towards b; sizes in mm.
struct TableBox {
  double length = 200, width = 150, height = 100;
  double a = 0, b = 0;
  double yaw_deg = 0;
  bool operator==(const TableBox&) const = default;
};

struct FrameScene {
  double table_mm = 800;  // along the optical axis to the table
  // Turns of the table about the camera's x and y axes.
  double tilt_x_deg = 0, tilt_y_deg = 0;
  std::optional<SimBox> box = SimBox{};
  std::optional<TableBox> placed;
  // Small frame-to-frame variation of the samples, as a real sensor's; off
  // for frames that must repeat exactly.
  bool temporal_noise = true;
  // The sensor's integration register (0x0202; 64.1 µs a unit in the larger
  // mode, 40.7 µs in the smaller): the return grows with it until the taps
  // clip, which the pipeline reads as saturation.
  int integration = 12;
  // The share of the light the surfaces send back: about 0.6 for a matte
  // carton, more for white or glossy ones.
  double reflectance = 0.6;
  bool operator==(const FrameScene&) const = default;
};

// The factor by which the return of a scene's surfaces is scaled from the
// level its frames are made at: the integration time in µs for a raw frame of
// that width, times the reflectance.
double ReturnGain(uint32_t width, const FrameScene& scene);

// Fills `out` (width × 2 × height bytes) with frame `counter` of the cycle
// 100 MHz normal, 100 MHz shuffled, 80 MHz normal, 80 MHz shuffled.
void SynthesizeRawFrame(uint32_t width, uint32_t height, uint64_t counter, const FrameScene& scene,
                        std::span<uint8_t> out);

// Makes the frames of a scene ahead (about a second for the larger mode), so
// that the first SynthesizeRawFrame of that scene is quick.
void PrepareRawFrames(uint32_t width, uint32_t height, const FrameScene& scene);

}  // namespace libdorix::sim
