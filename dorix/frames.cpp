/*
 * Turns a raw byte buffer into a frame of 10-bit samples and reads the sensor temperature from the
 * frame's metadata row.
 */
#include "dorix/frames.h"

namespace dorix {

using zenu::Errorf;
using zenu::Fail;
using zenu::Result;

Result<Frame> DecodeFrame(std::span<const std::uint8_t> bytes, int width, int height) {
  // Computed in long long so large grids cannot overflow int; 640x480 wants 614400 bytes.
  long long want = 2LL * width * height;
  if (width <= 0 || height <= 0 || (long long)bytes.size() != want) {
    return Fail(Errorf("dorix: frame has {} bytes, want {} for {}x{}", bytes.size(), want, width, height));
  }
  Frame f;
  f.Width = width;
  f.Height = height;
  std::size_t n = bytes.size() / 2;
  f.Samples.resize(n);
  const std::uint8_t* b = bytes.data();
  std::uint16_t* s = f.Samples.data();
  // Only the low two bits of b1 count: 0x80,0xFE gives 512|2 = 514.
  for (std::size_t i = 0; i < n; i++) s[i] = std::uint16_t(b[2 * i] << 2 | (b[2 * i + 1] & 3));
  return f;
}

float SensorTemperature(const Frame& f) {
  int code = (f.meta(kMetaTempHigh) * 256 + f.meta(kMetaTempLow)) & 0xFFFF;
  auto usable = [](float t) { return t >= -10 && t <= 80; };
  // Code 296 is 25 °C and every 27 codes add 5 °C, so code 323 reads 30 °C.
  float t = float(25.0 + double(code - 296) * 5.0 / 27.0);
  if (usable(t)) return t;
  t = float(f.meta(kMetaTempWhole)) + float(f.meta(kMetaTempFraction)) / 256.0f;
  if (usable(t)) return t;
  // Used when neither reading lies in [-10, 80].
  return 30;
}

}  // namespace dorix
