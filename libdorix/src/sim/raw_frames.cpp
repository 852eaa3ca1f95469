#include "libdorix/src/sim/raw_frames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <numbers>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"

namespace libdorix::sim {
namespace {

namespace cam = zenu::testing::camera;

constexpr float kSensorCelsius = 35;

using Vec = std::array<double, 3>;

double dot(const Vec& p, const Vec& q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; }

// Turns v about the camera's x axis, then about its y axis.
Vec tilt(Vec v, double xDeg, double yDeg) {
  const double ax = xDeg * std::numbers::pi / 180, ay = yDeg * std::numbers::pi / 180;
  v = {v[0], v[1] * std::cos(ax) - v[2] * std::sin(ax), v[1] * std::sin(ax) + v[2] * std::cos(ax)};
  return {v[0] * std::cos(ay) + v[2] * std::sin(ay), v[1], -v[0] * std::sin(ay) + v[2] * std::cos(ay)};
}

// The depth each pixel of a W×H mode should read (along the optical axis):
// each pixel's ray through the unit's lens (the one the pipeline places its
// depth on) meets the table or a box; a picture-aligned box covers the pixels
// whose centres fall in its footprint with its top.
std::vector<float> sceneDepths(int w, int h, const FrameScene& scene) {
  const auto calib = cam::KnownUnitCalibration(0, w);
  const Vec origin = {0, 0, scene.table_mm};
  const Vec ua = tilt({1, 0, 0}, scene.tilt_x_deg, scene.tilt_y_deg);
  const Vec ub = tilt({0, 1, 0}, scene.tilt_x_deg, scene.tilt_y_deg);
  const Vec up = tilt({0, 0, -1}, scene.tilt_x_deg, scene.tilt_y_deg);
  std::vector<float> depth(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), cam::kNoReturn);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto [u, v] = cam::UndistortedRay(calib, x, y);
      const Vec r = {u, v, 1};
      double z = 0;
      const double rn = dot(r, up);
      if (rn < 0) z = dot(origin, up) / rn;  // the table faces the camera
      if (const auto& box = scene.placed) {
        // The ray in the box's frame is affine in z: p(z) = -o + z·d per axis.
        const double yaw = box->yaw_deg * std::numbers::pi / 180;
        const Vec bu = {ua[0] * std::cos(yaw) + ub[0] * std::sin(yaw), ua[1] * std::cos(yaw) + ub[1] * std::sin(yaw),
                        ua[2] * std::cos(yaw) + ub[2] * std::sin(yaw)};
        const Vec bv = {-ua[0] * std::sin(yaw) + ub[0] * std::cos(yaw),
                        -ua[1] * std::sin(yaw) + ub[1] * std::cos(yaw),
                        -ua[2] * std::sin(yaw) + ub[2] * std::cos(yaw)};
        Vec centre;
        for (int k = 0; k < 3; ++k) centre[static_cast<std::size_t>(k)] = origin[static_cast<std::size_t>(k)] +
                                                                           box->a * ua[static_cast<std::size_t>(k)] +
                                                                           box->b * ub[static_cast<std::size_t>(k)];
        const Vec axes[3] = {bu, bv, up};
        const double lo[3] = {-box->length / 2, -box->width / 2, 0};
        const double hi[3] = {box->length / 2, box->width / 2, box->height};
        double enter = 0, leave = 1e18;
        for (int k = 0; k < 3 && enter <= leave; ++k) {
          const double o = dot(centre, axes[k]), d = dot(r, axes[k]);
          if (std::abs(d) < 1e-12) {
            if (-o < lo[k] || -o > hi[k]) enter = 1e18;
            continue;
          }
          double t0 = (lo[k] + o) / d, t1 = (hi[k] + o) / d;
          if (t0 > t1) std::swap(t0, t1);
          enter = std::max(enter, t0);
          leave = std::min(leave, t1);
        }
        if (enter <= leave && enter > 0 && (z <= 0 || enter < z)) z = enter;
      }
      if (const auto& box = scene.box) {
        const double fx = (x + 0.5) / w, fy = (y + 0.5) / h;
        if (std::abs(fx - box->x) <= box->width / 2 && std::abs(fy - box->y) <= box->length / 2) {
          z = scene.table_mm - box->height_mm;
        }
      }
      depth[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          z > 0 ? static_cast<float>(z) : cam::kNoReturn;
    }
  }
  return depth;
}

// How strongly each pixel's return comes back at a gain of 1: falling with
// the square of the distance, as a real sensor's light does (a box top shows
// brighter than the table around it), full at 500 mm and kept within what the
// frames are made at (up to 4 times dimmer; farther surfaces stay at that).
std::vector<float> sceneBrightness(std::span<const float> depth) {
  constexpr float kFullMM = 500;
  std::vector<float> out(depth.size(), 1);
  for (std::size_t i = 0; i < depth.size(); ++i) {
    if (depth[i] > 0) out[i] = std::clamp((kFullMM / depth[i]) * (kFullMM / depth[i]), 0.25f, 1.0f);
  }
  return out;
}

// A scene's frames as made, and per depth pixel the highest tap of any kind
// (the common-mode offset included), or 0 for a pixel whose taps stay as
// they are: one without return or one the scene saturates already.
struct Made {
  std::shared_ptr<const cam::RawStream> stream;
  std::vector<uint16_t> peak;
};

std::vector<uint16_t> peaksOf(const cam::SceneTaps& taps) {
  std::vector<uint16_t> peak(taps.PerKind[0].size(), 0);
  for (std::size_t i = 0; i < peak.size(); ++i) {
    bool flat = true, saturated = false;
    uint16_t top = 0;
    for (const auto& kind : taps.PerKind) {
      const cam::Taps& t = kind[i];
      top = std::max({top, t.A, t.B, t.C, t.D});
      flat = flat && t.A == t.B && t.A == t.C && t.A == t.D;
      saturated = saturated || t.A == 1023;
    }
    if (!flat && !saturated) peak[i] = static_cast<uint16_t>(top + 10);
  }
  return peak;
}

// The frames of the last two scenes per mode: the inverse depth model runs
// once per scene change (it takes about a second in the larger mode), after
// that each frame is only encoded. A scene is made outside the lock, so the
// scene still showing keeps its frames coming while the next one is made.
// Noise, integration time and reflectance apply to the frames as made, so
// scenes that differ only in them share their frames.
std::shared_ptr<const Made> madeFor(int w, int h, FrameScene scene) {
  scene.temporal_noise = true;
  scene.integration = 0;
  scene.reflectance = 0;
  using Kept = std::pair<FrameScene, std::shared_ptr<const Made>>;
  static std::mutex mu;
  static std::map<int, std::deque<Kept>> made;
  const auto find = [&]() -> std::shared_ptr<const Made> {
    for (const auto& [s, m] : made[w]) {
      if (s == scene) return m;
    }
    return nullptr;
  };
  {
    std::lock_guard lock(mu);
    if (auto m = find()) return m;
  }
  const auto depth = sceneDepths(w, h, scene);
  const auto taps =
      cam::TapsForScene(cam::KnownUnitCalibration(0, w), w, h, kSensorCelsius, depth, sceneBrightness(depth));
  auto m = std::make_shared<Made>();
  m->stream = std::make_shared<const cam::RawStream>(cam::StreamOptions{
      .Width = w, .Height = h, .Taps = taps.Func(), .TempHigh = taps.TempHigh, .TempLow = taps.TempLow});
  m->peak = peaksOf(taps);
  std::lock_guard lock(mu);
  if (auto other = find()) return other;  // made meanwhile by another caller
  auto& kept = made[w];
  kept.emplace_back(scene, m);
  if (kept.size() > 2) kept.pop_front();
  return m;
}

// Scales the return of every pixel that has one by gain: a tap that would
// pass the top of its range clips there, and a pixel with any tap clipped
// shows its first normal tap at 1023, which the pipeline reads as saturated
// (a clipped shuffled tap would otherwise leave a wrong phase behind).
void applyGain(int w, int h, bool normal, double gain, std::span<const uint16_t> peak, std::span<uint8_t> out) {
  const std::size_t rw = static_cast<std::size_t>(w) * 2;
  // In 1/65536 steps: the stream makes every frame through here.
  const int64_t g16 = std::llround(std::min(gain, 64.0) * 65536);
  for (int y = 1; y < h; ++y) {  // depth row 0 holds the metadata line
    for (int x = 0; x < w; ++x) {
      const uint16_t top =
          peak[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
      if (top == 0) continue;
      const std::size_t a = static_cast<std::size_t>(2 * y) * rw + static_cast<std::size_t>(2 * x);
      const bool clips = top * g16 >= int64_t{1023} << 16;
      for (const std::size_t i : {a, a + 1, a + rw, a + rw + 1}) {
        const int64_t v = out[2 * i] << 2 | (out[2 * i + 1] & 3);
        int64_t scaled = (v * g16 + 32768) >> 16;
        if (scaled > 1023 || (clips && normal && i == a)) scaled = 1023;
        out[2 * i] = static_cast<uint8_t>(scaled >> 2);
        out[2 * i + 1] = static_cast<uint8_t>((out[2 * i + 1] & 0xFC) | (scaled & 3));
      }
    }
  }
}

// Temporal noise: a real sensor's samples vary from frame to frame, so a still
// scene's depth images are not exact repeats (the agent takes an unchanged
// depth image for no new frame). A quarter of the image samples move by one
// code either way, drawn from a generator seeded by the frame counter, so that
// a frame is the same every time it is made. Blocks of four equal samples
// (pixels without modulation: no return) and clipped samples keep their
// values, so no echo appears where there is none and saturation stays.
void addTemporalNoise(int w, int h, uint64_t counter, std::span<uint8_t> out) {
  const std::size_t rw = static_cast<std::size_t>(w) * 2;
  const auto sample = [&](std::size_t i) -> int { return out[2 * i] << 2 | (out[2 * i + 1] & 3); };
  uint64_t state = 0x5EED0F7E4D0BA5ull ^ (counter * 0x9E37'79B9'7F4A'7C15ull);
  uint64_t bits = 0;
  int left = 0;
  for (int y = 1; y < h; ++y) {  // depth row 0 holds the metadata line
    for (int x = 0; x < w; ++x) {
      const std::size_t top = static_cast<std::size_t>(2 * y) * rw + static_cast<std::size_t>(2 * x);
      const std::size_t at[4] = {top, top + 1, top + rw, top + rw + 1};
      const int a = sample(at[0]);
      const bool flat = a == sample(at[1]) && a == sample(at[2]) && a == sample(at[3]);
      for (const std::size_t i : at) {
        if (left == 0) {
          // splitmix64
          uint64_t z = (state += 0x9E37'79B9'7F4A'7C15ull);
          z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
          z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
          bits = z ^ (z >> 31);
          left = 21;
        }
        const int draw = static_cast<int>(bits & 7);
        bits >>= 3;
        --left;
        if (flat || draw > 1) continue;
        const int v = sample(i);
        if (v <= 0 || v >= 1022) continue;
        const int moved = std::clamp(v + (draw == 0 ? -1 : 1), 1, 1021);
        out[2 * i] = static_cast<uint8_t>(moved >> 2);
        out[2 * i + 1] = static_cast<uint8_t>((out[2 * i + 1] & 0xFC) | (moved & 3));
      }
    }
  }
}

}  // namespace

double ReturnGain(uint32_t width, const FrameScene& scene) {
  // At 500 mm a surface sending all light back fills the frames' level in
  // this many µs: a matte carton at the default integration time of the
  // larger mode (12 units, 769 µs) shows its top at 650 mm with infrared
  // samples around 850, where auto exposure leaves it.
  constexpr double kFullReturnUs = 328;
  const double unitUs = width == 640 ? 40.70004 : 64.10256;
  return std::max(0.0, scene.reflectance) * std::max(0, scene.integration) * unitUs / kFullReturnUs;
}

void PrepareRawFrames(uint32_t width, uint32_t height, const FrameScene& scene) {
  const int w = static_cast<int>(width / 2), h = static_cast<int>(height / 2);
  if (w == 320 || w == 640) madeFor(w, h, scene);
}

void SynthesizeRawFrame(uint32_t width, uint32_t height, uint64_t counter, const FrameScene& scene,
                        std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  const int w = static_cast<int>(width / 2), h = static_cast<int>(height / 2);
  if (w != 320 && w != 640) return;  // the camera offers only the two modes
  const auto made = madeFor(w, h, scene);
  const auto bytes = made->stream->Bytes(counter);
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  if (bytes.size() != out.size()) return;
  const cam::Kind kind = made->stream->KindOf(counter);
  applyGain(w, h, kind == cam::Kind::F100N || kind == cam::Kind::F80N, ReturnGain(width, scene), made->peak, out);
  if (scene.temporal_noise) addTemporalNoise(w, h, counter, out);
}

}  // namespace libdorix::sim
