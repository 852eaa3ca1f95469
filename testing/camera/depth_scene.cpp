#include "testing/camera/depth_scene.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace zenu::testing::camera {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kBias = 511;          // tap level without signal
constexpr int kSwing = 990;         // largest doubled phasor component
constexpr std::uint16_t kSat = 1023;

struct Freq {
  double range;     // mm
  double mmPerRad;  // range / 2π
  double offset;    // global offset minus temperature offset, mm
  std::vector<double> fppn;  // per pixel, whole mm
  std::vector<double> lut;   // wiggling, padded
};

double wrapInto(double v, double r) {
  v = std::fmod(v, r);
  return v < 0 ? v + r : v;
}

// The fixed-pattern surface: three column segments of a quadratic in row and
// column, smoothed across the inner borders, in whole millimetres.
std::vector<double> fixedPattern(const std::vector<float>& f, int width, int height) {
  const int step = 640 / width;
  const auto W = std::size_t(width);
  std::vector<double> t(W * std::size_t(height), 0);
  const double starts[3] = {0, std::trunc(double(f[6])), std::trunc(double(f[13]))};
  for (int x = 0; x < width; x++) {
    int s = 0;
    while (s < 3 && !(double(f[std::size_t(7 * s + 6)]) >= step * x)) s++;
    if (s == 3) continue;
    auto c = [&](int k) { return double(f[std::size_t(7 * s + k)]); };
    const double e = (step * x - starts[s]) * 0.01;
    for (int y = 0; y < height; y++) {
      const double d = step * y * 0.01;
      t[std::size_t(y) * W + std::size_t(x)] =
          100 * (c(0) + c(1) * e + c(2) * d + c(3) * e * e + c(4) * d * e + c(5) * d * d);
    }
  }
  std::vector<double> out = t;
  for (double bound : {double(f[6]), double(f[13])}) {
    const int b = int(std::trunc(bound / step));
    for (int x = std::max(b - 5, 0); x <= std::min(b + 4, width - 1); x++) {
      for (int y = 0; y < height; y++) {
        double sum = 0;
        int n = 0;
        for (int yy = std::max(y - 5, 0); yy <= std::min(y + 5, height - 1); yy++) {
          for (int xx = std::max(x - 5, 0); xx <= std::min(x + 5, width - 1); xx++) {
            const double v = t[std::size_t(yy) * W + std::size_t(xx)];
            if (v != 0) sum += v, n++;
          }
        }
        out[std::size_t(y) * W + std::size_t(x)] = n == 0 ? 0 : sum / n;
      }
    }
  }
  for (double& v : out) v = std::trunc(v);
  return out;
}

std::vector<double> padded(const std::vector<std::int32_t>& v, std::size_t n) {
  std::vector<double> out(v.begin(), v.end());
  if (out.empty()) out.push_back(0);
  while (out.size() < n) out.push_back(out.back());
  return out;
}

// The wiggling correction at raw distance c: linear between the 50 mm
// entries, cut to whole millimetres.
double wiggle(const std::vector<double>& lut, double c) {
  const double p = c / 50;
  const double i = std::floor(p), r = p - i;
  const auto last = double(lut.size() - 1);
  const auto at = [&](double k) { return lut[std::size_t(std::clamp(k, 0.0, last))]; };
  return std::trunc((1 - r) * at(i) + r * at(i + 1));
}

// Temperature offsets in mm (80 MHz, 100 MHz); the 80 MHz constant term is
// subtracted, the 100 MHz one added.
std::pair<double, double> temperatureOffsets(const dorix::Calibration& c, double t) {
  std::vector<double> a(c.TempOffset80.begin(), c.TempOffset80.end());
  std::vector<double> b(c.TempOffset100.begin(), c.TempOffset100.end());
  if (a.size() < 4 || b.size() < 4 || a[0] == 0 || b[0] == 0) {
    a = {3.58724e-8, 1.46942e-5, 0.00270372, 0.0950557};
    b = {-8.06871e-8, 1.67766e-5, 0.00550856, -0.178587};
  }
  if (std::fabs(b[1]) > 1) b[1] *= 1e-5;
  const double t80 = a[0] * t * t * t + a[1] * t * t + a[2] * t - a[3];
  const double t100 = b[0] * t * t * t + b[1] * t * t + b[2] * t + b[3];
  return {t80 * 1875 / (2 * kPi), t100 * 1500 / (2 * kPi)};
}

// cos of the angle between a pixel's undistorted ray and the optical axis.
double rayCos(const dorix::Calibration& c, int x, int y) {
  const auto [u, v] = UndistortedRay(c, x, y);
  return 1 / std::sqrt(u * u + v * v + 1);
}

// The raw distance c in [0, range) whose corrected distance comes nearest to
// want, and how far it misses.
std::pair<double, double> rawDistance(const Freq& f, double fppn, double want) {
  auto corrected = [&](double c) { return wrapInto(c + fppn - wiggle(f.lut, c), f.range); };
  auto miss = [&](double c) {
    const double d = std::fabs(corrected(c) - want);
    return std::min(d, f.range - d);
  };
  double c = wrapInto(want - fppn, f.range), best = c;
  for (int it = 0; it < 8 && miss(best) > 1e-9; it++) {
    c = wrapInto(want - fppn + wiggle(f.lut, c), f.range);
    if (miss(c) < miss(best)) best = c;
  }
  return {best, miss(best)};
}

// The distance the camera reads from a doubled phasor (X, Y): the raw distance
// of its phase, folded into the range once either way, with the corrections.
double readDistance(const Freq& f, double fppn, int X, int Y) {
  double c = f.offset + std::atan2(Y, X) * f.mmPerRad;
  if (c < 0) c += f.range;
  if (c > f.range) c -= f.range;
  double d = c + fppn - wiggle(f.lut, c);
  if (d < 0) d += f.range;
  if (d > f.range) d -= f.range;
  return d;
}

// Doubled phasor components (X, Y) on whole numbers near the phase of raw
// distance `raw` whose reading comes nearest to want, and by how much it
// misses. Trying several amplitudes matters at the end of the range, where a
// phase a hair too far wraps to the other end of the wiggling table.
std::pair<std::pair<int, int>, double> phasor(const Freq& f, double fppn, double raw, double want, int swing) {
  const double phi = (raw - f.offset) / f.mmPerRad;
  std::pair<int, int> best{swing, 0};
  double bestMiss = 1e9;
  for (int amp = swing; amp > swing - 16 && bestMiss > 1e-3; amp--) {
    const int X = int(std::lround(amp * std::cos(phi))), Y = int(std::lround(amp * std::sin(phi)));
    double miss = std::fabs(readDistance(f, fppn, X, Y) - want);
    miss = std::min(miss, f.range - miss);
    if (miss < bestMiss) bestMiss = miss, best = {X, Y};
  }
  return {best, bestMiss};
}

// Two taps around the level that differ by v.
std::pair<std::uint16_t, std::uint16_t> split(int level, int v) {
  const int hi = level + v / 2;
  return {std::uint16_t(hi), std::uint16_t(hi - v)};
}

// Normal and shuffled taps around level whose differences carry the phasor
// (X, Y): (N_A − S_A) − (N_D − S_D) = X and (N_C − S_C) − (N_B − S_B) = Y.
std::pair<Taps, Taps> tapsFor(int level, int X, int Y) {
  const int x1 = X / 2, x2 = X - x1, y1 = Y / 2, y2 = Y - y1;
  const auto [na, sa] = split(level, x1);
  const auto [sd, nd] = split(level, x2);
  const auto [nc, sc] = split(level, y1);
  const auto [sb, nb] = split(level, y2);
  return {Taps{na, nb, nc, nd}, Taps{sa, sb, sc, sd}};
}

}  // namespace

std::pair<double, double> UndistortedRay(const dorix::Calibration& c, int x, int y) {
  // The lens model inverted by fixed-point iteration to convergence.
  const double x0 = (x - double(c.Cx)) / c.Fx, y0 = (y - double(c.Cy)) / c.Fy;
  double u = x0, v = y0;
  for (int it = 0; it < 200; it++) {
    const double r2 = u * u + v * v;
    const double k = 1 + r2 * (c.K1 + r2 * (c.K2 + r2 * double(c.K3)));
    const double du = x0 - (u * k + 2 * double(c.P1) * u * v + c.P2 * (r2 + 2 * u * u));
    const double dv = y0 - (v * k + c.P1 * (r2 + 2 * v * v) + 2 * double(c.P2) * u * v);
    u += du;
    v += dv;
    if (std::fabs(du) < 1e-13 && std::fabs(dv) < 1e-13) break;
  }
  return {u, v};
}

int TemperatureCode(float celsius) { return int(std::lround(296 + (double(celsius) - 25) * 27 / 5)); }

float TemperatureOfCode(int code) { return float(25.0 + double(code - 296) * 5.0 / 27.0); }

TapFunc SceneTaps::Func() const {
  auto taps = std::make_shared<const std::array<std::vector<Taps>, 4>>(PerKind);
  const int w = Width;
  return [taps, w](Kind k, int x, int y) { return (*taps)[std::size_t(k)][std::size_t(y * w + x)]; };
}

SceneTaps TapsForScene(const dorix::Calibration& c, int width, int height, float celsius,
                       std::span<const float> depth, std::span<const float> brightness) {
  const std::size_t n = std::size_t(width) * std::size_t(height);
  if (width <= 0 || height <= 0 || 640 % width != 0 || depth.size() != n) {
    throw std::invalid_argument("scene taps: depth must hold width × height values");
  }
  if (!brightness.empty() && brightness.size() != n) {
    throw std::invalid_argument("scene taps: brightness must be empty or hold width × height values");
  }
  if (c.Fitting80.size() != dorix::kFittingValues || c.Fitting100.size() != dorix::kFittingValues) {
    throw std::invalid_argument("scene taps: calibration needs 21 fitting values per frequency");
  }
  SceneTaps out;
  out.Width = width;
  out.Height = height;
  const int code = TemperatureCode(celsius);
  out.TempHigh = (code >> 8) & 0xFF;
  out.TempLow = code & 0xFF;
  const auto [t80, t100] = temperatureOffsets(c, TemperatureOfCode(code));
  Freq f80{1875, 1875 / (2 * kPi), c.GlobalOffset80 - t80, fixedPattern(c.Fitting80, width, height),
           padded(c.WigglingError80, 39)};
  Freq f100{1500, 1500 / (2 * kPi), c.GlobalOffset100 - t100, fixedPattern(c.Fitting100, width, height),
            padded(c.WigglingError100, 32)};
  for (auto& v : out.PerKind) v.resize(n);
  out.Miss.assign(n, 0);

  const Taps flat{kBias, kBias, kBias, kBias};
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const std::size_t i = std::size_t(y) * std::size_t(width) + std::size_t(x);
      const float z = depth[i];
      if (z == kNoReturn || z == kSaturate) {
        for (auto& v : out.PerKind) v[i] = flat;
        if (z == kSaturate) {
          out.PerKind[std::size_t(Kind::F80N)][i].A = kSat;
          out.PerKind[std::size_t(Kind::F100N)][i].A = kSat;
        }
        continue;
      }
      // A dimmer return scales the tap level and the swing alike: the
      // infrared picture follows, the depth stays.
      const double k = brightness.empty() ? 1.0 : std::clamp(double(brightness[i]), 0.25, 1.0);
      const int level = int(std::lround(kBias * k)), swing = int(std::lround(kSwing * k));
      // The pipeline truncates the depth: aim at the middle of the millimetre.
      const double cos = rayCos(c, x, y);
      const double along = (double(z) + 0.5 - c.DepthOffset) / cos;
      double miss = 0;
      auto place = [&](const Freq& f, Kind normal, Kind shuffled) {
        const double want = wrapInto(along, f.range);
        const double raw = rawDistance(f, f.fppn[i], want).first;
        const auto [xy, m] = phasor(f, f.fppn[i], raw, want, swing);
        miss += m;
        const auto [tn, ts] = tapsFor(level, xy.first, xy.second);
        out.PerKind[std::size_t(normal)][i] = tn;
        out.PerKind[std::size_t(shuffled)][i] = ts;
      };
      place(f80, Kind::F80N, Kind::F80S);
      place(f100, Kind::F100N, Kind::F100S);
      out.Miss[i] = float(miss / 2 * cos);
    }
  }
  return out;
}

}  // namespace zenu::testing::camera
