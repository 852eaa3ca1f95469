#include "testing/camera/known_units.h"

#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "testing/camera/calib_builder.h"

namespace zenu::testing::camera {

namespace {

// Per-unit factory values; everything else is derived smoothly from these.
struct Unit {
  const char* serial;
  float fx, fy, cx, cy;        // 640×480 mode
  float k1, k2, p1, p2, k3;
  std::int32_t offset80, offset100;
  double wiggle80, wiggle100;  // amplitude of the wiggling error in mm
  double phase;                // of the wiggling error
  double fppn;                 // scale of the fixed-pattern surface
  float temp80[4], temp100[4];
  std::uint32_t date;          // calibration date, YYYYMMDD
};

constexpr Unit kUnits[kKnownUnits] = {
    {"CS20A24031700417", 457.82f, 458.37f, 322.46f, 238.91f, -0.0873f, 0.0412f, 0.00061f, -0.00034f, -0.0088f,
     -41, 18, 11.5, 8.2, 0.35, 1.0,
     {3.61207e-8f, 1.47315e-5f, 0.00268844f, 0.0953126f},
     {-8.01442e-8f, 1.68230e-5f, 0.00549217f, -0.179034f},
     20240317},
    {"CS20A24052201139", 459.14f, 459.02f, 317.83f, 241.66f, -0.0911f, 0.0467f, -0.00042f, 0.00027f, -0.0121f,
     -37, 23, 13.1, 9.6, 1.10, 1.3,
     {3.55872e-8f, 1.46108e-5f, 0.00272514f, 0.0946792f},
     {-8.12935e-8f, 1.66921e-5f, 0.00552380f, -0.177962f},
     20240522},
};

const Unit& unitAt(int unit) {
  if (unit < 0 || unit >= kKnownUnits) throw std::out_of_range("known unit");
  return kUnits[unit];
}

// Wiggling error: a harmonic of the modulation range that slowly fades with
// distance, in whole millimetres, one value per 50 mm from 0.
std::vector<std::int32_t> wiggling(int count, double rangeMM, double amplitude, double phase) {
  std::vector<std::int32_t> v(std::size_t(count), 0);
  for (int i = 0; i < count; i++) {
    double d = 50.0 * i;
    double w = amplitude * (1 - 0.3 * d / rangeMM) * std::sin(8 * std::numbers::pi * d / rangeMM + phase) +
               0.25 * amplitude * std::sin(2 * std::numbers::pi * d / rangeMM);
    v[std::size_t(i)] = std::int32_t(std::lround(w));
  }
  return v;
}

// Fixed-pattern surface: three column segments up to 213, 426 and 640, each a
// small quadratic in row and column (tens of millimetres over the image).
std::vector<float> fitting(double scale, double tilt) {
  const float bounds[3] = {213, 426, 640};
  std::vector<float> f;
  for (int s = 0; s < 3; s++) {
    double k = scale * (1 + 0.15 * s);
    f.push_back(float(0.041 * k - 0.012 * s * tilt));  // c0
    f.push_back(float(-0.0063 * k * tilt));            // c1
    f.push_back(float(0.0021 * k));                    // c2
    f.push_back(float(0.0008 * k));                    // c3
    f.push_back(float(0.00037 * k * tilt));            // c4
    f.push_back(float(-0.00052 * k));                  // c5
    f.push_back(bounds[s]);
  }
  return f;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<ExtraField> extras(const Unit& u, std::size_t filler) {
  std::vector<std::uint8_t> amplitude;  // field 15: amplitude correction table, packed fixed32
  for (std::size_t i = 0; i < filler / 4; i++) {
    float a = float(1.0 + 0.012 * std::cos(0.7 * double(i)) * u.fppn);
    std::uint32_t bits = std::bit_cast<std::uint32_t>(a);
    for (int b = 0; b < 4; b++) amplitude.push_back(std::uint8_t(bits >> (8 * b)));
  }
  std::string station = "CAL-ST04" + std::string("/R2B", filler % 4);
  std::uint32_t refBits = std::bit_cast<std::uint32_t>(35.25f);
  return {
      {13, 0, 3, {}},                                        // format version
      {14, 0, u.date, {}},                                   // calibration date
      {15, 2, 0, amplitude},                                 // amplitude correction
      {16, 2, 0, bytesOf(station)},                          // calibration station
      {17, 0, 1200, {}},                                     // integration time used, µs
      {18, 5, refBits, {}},                                  // reference temperature
      {19, 0, 0x5A17, {}},                                   // flags
  };
}

}  // namespace

std::string KnownUnitSerial(int unit) { return unitAt(unit).serial; }

dorix::Calibration KnownUnitCalibration(int unit, int width) {
  const Unit& u = unitAt(unit);
  if (width != 320 && width != 640) throw std::invalid_argument("known unit: mode width must be 320 or 640");
  dorix::Calibration c;
  // The 320 mode bins 2×2 pixels: half the focal length, the centre moved to
  // the binned grid.
  const float scale = width == 640 ? 1.0f : 0.5f;
  c.Fx = u.fx * scale;
  c.Fy = u.fy * scale;
  c.Cx = width == 640 ? u.cx : (u.cx + 0.5f) * 0.5f - 0.5f;
  c.Cy = width == 640 ? u.cy : (u.cy + 0.5f) * 0.5f - 0.5f;
  c.K1 = u.k1;
  c.K2 = u.k2;
  c.P1 = u.p1;
  c.P2 = u.p2;
  c.K3 = u.k3;
  c.GlobalOffset80 = u.offset80;
  c.GlobalOffset100 = u.offset100;
  c.WigglingError80 = wiggling(39, 1875, u.wiggle80, u.phase);
  c.WigglingError100 = wiggling(31, 1500, u.wiggle100, u.phase + 0.4);
  c.Fitting80 = fitting(u.fppn, 1.0);
  c.Fitting100 = fitting(u.fppn * 0.8, -0.7);
  c.TempOffset80.assign(std::begin(u.temp80), std::end(u.temp80));
  c.TempOffset100.assign(std::begin(u.temp100), std::end(u.temp100));
  c.SerialNumber = u.serial;
  return c;
}

std::vector<std::uint8_t> KnownUnitPayload(int unit, int width) {
  dorix::Calibration c = KnownUnitCalibration(unit, width);
  const Unit& u = unitAt(unit);
  // Size the amplitude table and the station text so the payload is 789 bytes.
  std::size_t base = BuildCalibrationPayload(c, extras(u, 0)).size();
  for (std::size_t filler = 0; filler < 1024; filler++) {
    std::vector<std::uint8_t> p = BuildCalibrationPayload(c, extras(u, filler));
    if (p.size() == kKnownPayloadSize) return p;
    if (p.size() > kKnownPayloadSize) break;
  }
  throw std::logic_error("known unit: cannot size the payload from " + std::to_string(base) + " bytes");
}

std::string KnownUnitFileName(int unit, int width) {
  return KnownUnitSerial(unit) + (width == 640 ? "_640x480.pb" : "_320x240.pb");
}

}  // namespace zenu::testing::camera
