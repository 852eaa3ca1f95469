// Any bytes, read as a small depth picture of a table with whatever stands on
// it (plus its measuring frame and a box correction): the measurement must
// neither crash nor read out of bounds, and every result must encode as JSON.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "agent/dimension/measure.h"

namespace {

struct Reader {
  std::span<const std::uint8_t> in;
  size_t at = 0;
  std::uint8_t byte() { return at < in.size() ? in[at++] : 0; }
  float number() {
    float f = 0;
    std::uint8_t b[4] = {byte(), byte(), byte(), byte()};
    std::memcpy(&f, b, 4);
    return f;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zenu::dimension;
  Reader r{{data, size}};
  const int W = 4 + r.byte() % 45, H = 4 + r.byte() % 45;
  const double table = 400 + 8.0 * r.byte();
  const double tilt = (r.byte() % 31 - 15) * 3.14159265 / 180;
  const double focal = W / (2 * std::tan(29 * 3.14159265 / 180));

  // The table plane, turned towards the camera.
  CalibrationResult cal;
  cal.Status = "ok";
  cal.PlaneA = 0;
  cal.PlaneB = std::sin(tilt);
  cal.PlaneC = -std::cos(tilt);
  cal.PlaneD = table * std::cos(tilt);
  cal.MedianZ = table;
  cal.TableDistanceMM = table + (r.byte() % 21) - 10;
  if (r.byte() & 1) {
    cal.ROI = ROI{r.byte() / 512.0, r.byte() / 512.0, 0.5 + r.byte() / 512.0, 0.5 + r.byte() / 512.0};
  }
  if (r.byte() & 1) {
    BoxCorrection c{.A = 0.81 + r.byte() / 700.0, .B = r.byte() / 4.0 - 32, .Edge = r.byte() / 5.2 - 24.5,
                    .Beta = r.byte() / 1.3 - 98};
    if (!c.Check()) cal.Box = c;
  }

  // Each pixel: a byte of height above the table (0 gives no depth, 255 a
  // raw point from the input), so objects, holes and steps come out of the
  // bytes.
  std::vector<dorix::DXPointCloudData> cloud(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      auto& p = cloud[static_cast<size_t>(x + W * y)];
      const std::uint8_t b = r.byte();
      if (b == 0) continue;
      if (b == 255) {
        p = {r.number(), r.number(), r.number()};
        continue;
      }
      const double rx = (x + 0.5 - W / 2.0) / focal, ry = (y + 0.5 - H / 2.0) / focal;
      const double h = (b - 1) * 2.0;
      // The ray (rx, ry, 1) meets the plane lifted by h.
      const double den = cal.PlaneB * ry + cal.PlaneC;
      if (std::fabs(den) < 1e-9) continue;
      const double z = (h - cal.PlaneD) / den;
      p = {static_cast<float>(rx * z), static_cast<float>(ry * z), static_cast<float>(z)};
    }
  }
  const MeasurementResult m = measureCloudIR(cloud, {}, W, H, &cal, nullptr);
  zenu::json::Writer w;
  m.WriteJSON(w);
  if (!w.Finish()) std::abort();
  if (m.Status == "ok" && !(std::isfinite(m.WidthMM) && std::isfinite(m.LengthMM) && std::isfinite(m.HeightMM))) {
    std::abort();
  }
  return 0;
}
