#include "libdorix/src/sim/raw_frames.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace libdorix::sim {
namespace {

// Metadata values (byte b0 of sample pair i of row 0).
constexpr uint32_t kMetaCounter = 16;
constexpr uint32_t kMetaFallbackDegrees = 26;
constexpr uint32_t kMetaFallbackFraction = 28;
constexpr uint32_t kMetaShuffled = 182;
constexpr uint32_t kMetaFrequency = 184;
constexpr uint32_t kMetaTemperatureHigh = 188;
constexpr uint32_t kMetaTemperatureLow = 190;
constexpr uint8_t kShuffledMark = 27;
constexpr uint16_t kTemperatureCode = 350;  // about 35 °C
constexpr double kSpeedOfLightMmPerNs = 299.792458;
constexpr double kPi = 3.14159265358979323846;

void putSample(std::span<uint8_t> out, std::size_t index, uint32_t sample) {
  out[2 * index] = static_cast<uint8_t>(sample >> 2);
  out[2 * index + 1] = static_cast<uint8_t>(sample & 3);
}

// The four phase taps (A, B, C, D of a 2×2 block) for a surface at `mm`.
std::array<uint32_t, 4> taps(double mm, double mhz, bool shuffled, double amplitude) {
  const double wavelength = kSpeedOfLightMmPerNs * 1000.0 / mhz / 2.0;  // unambiguous range
  const double phase = 2 * kPi * std::fmod(mm, wavelength) / wavelength;
  std::array<uint32_t, 4> out{};
  for (int k = 0; k < 4; ++k) {
    const int step = shuffled ? (k + 2) % 4 : k;
    const double v = 512 + amplitude * std::cos(phase + step * kPi / 2);
    out[k] = static_cast<uint32_t>(std::clamp(v, 0.0, 1022.0));
  }
  return out;
}

}  // namespace

void SynthesizeRawFrame(uint32_t width, uint32_t height, uint64_t counter, const FrameScene& scene,
                        std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  const bool shuffled = counter % 2 == 1;
  const double mhz = counter % 4 < 2 ? 100 : 80;
  auto meta = [&](uint32_t index, uint8_t value) {
    if (index < width) out[2 * index] = value;
  };
  meta(kMetaCounter, static_cast<uint8_t>(counter));
  meta(kMetaShuffled, shuffled ? kShuffledMark : 0);
  meta(kMetaFrequency, mhz == 80 ? 1 : 0);
  meta(kMetaTemperatureHigh, static_cast<uint8_t>(kTemperatureCode >> 8));
  meta(kMetaTemperatureLow, static_cast<uint8_t>(kTemperatureCode & 0xFF));
  meta(kMetaFallbackDegrees, 35);
  meta(kMetaFallbackFraction, 0);

  // Sensor noise of a few counts, so no two frames share their tails.
  uint64_t noise = counter * 0x9E3779B97F4A7C15ull + 1;
  auto jitter = [&noise] {
    noise ^= noise << 13;
    noise ^= noise >> 7;
    noise ^= noise << 17;
    return static_cast<int>(noise % 5) - 2;
  };
  const auto table = taps(scene.table_mm, mhz, shuffled, 300);
  std::array<uint32_t, 4> top = table;
  if (scene.box) top = taps(scene.table_mm - scene.box->height_mm, mhz, shuffled, 380);
  for (uint32_t y = 1; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      bool on_box = false;
      if (const auto& box = scene.box) {
        const double fx = (x + 0.5) / width, fy = (y + 0.5) / height;
        on_box = std::abs(fx - box->x) <= box->width / 2 && std::abs(fy - box->y) <= box->length / 2;
      }
      const auto& t = on_box ? top : table;
      const int sample = static_cast<int>(t[(y % 2) * 2 + x % 2]) + jitter();
      putSample(out, static_cast<std::size_t>(y) * width + x, static_cast<uint32_t>(std::clamp(sample, 0, 1022)));
    }
  }
}

}  // namespace libdorix::sim
