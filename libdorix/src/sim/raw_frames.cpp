#include "libdorix/src/sim/raw_frames.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "testing/camera/depth_scene.h"
#include "testing/camera/known_units.h"
#include "testing/camera/raw_frames.h"

namespace libdorix::sim {
namespace {

namespace cam = zenu::testing::camera;

constexpr float kSensorCelsius = 35;

// The depth each pixel of a W×H mode should read: the table, or the box's top
// where the box covers the pixel's centre.
std::vector<float> sceneDepths(int w, int h, const FrameScene& scene) {
  std::vector<float> depth(static_cast<std::size_t>(w) * static_cast<std::size_t>(h),
                           static_cast<float>(scene.table_mm));
  if (!scene.box) return depth;
  const SimBox& box = *scene.box;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = (x + 0.5) / w, fy = (y + 0.5) / h;
      if (std::abs(fx - box.x) <= box.width / 2 && std::abs(fy - box.y) <= box.length / 2) {
        depth[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
            static_cast<float>(scene.table_mm - box.height_mm);
      }
    }
  }
  return depth;
}

using SceneKey = std::tuple<int, double, bool, double, double, double, double, double>;

SceneKey keyOf(int w, const FrameScene& s) {
  const SimBox b = s.box.value_or(SimBox{});
  return {w, s.table_mm, s.box.has_value(), b.x, b.y, b.width, b.length, b.height_mm};
}

// The frames of the last scene per mode: the inverse depth model runs once per
// scene change (it takes about a second in the larger mode), after that each
// frame is only encoded.
std::shared_ptr<const cam::RawStream> streamFor(int w, int h, const FrameScene& scene) {
  static std::mutex mu;
  static std::map<int, std::pair<SceneKey, std::shared_ptr<const cam::RawStream>>> made;
  std::lock_guard lock(mu);
  const SceneKey key = keyOf(w, scene);
  auto it = made.find(w);
  if (it != made.end() && it->second.first == key) return it->second.second;
  const auto taps = cam::TapsForScene(cam::KnownUnitCalibration(0, w), w, h, kSensorCelsius, sceneDepths(w, h, scene));
  auto stream = std::make_shared<const cam::RawStream>(cam::StreamOptions{
      .Width = w, .Height = h, .Taps = taps.Func(), .TempHigh = taps.TempHigh, .TempLow = taps.TempLow});
  made[w] = {key, stream};
  return stream;
}

}  // namespace

void PrepareRawFrames(uint32_t width, uint32_t height, const FrameScene& scene) {
  const int w = static_cast<int>(width / 2), h = static_cast<int>(height / 2);
  if (w == 320 || w == 640) streamFor(w, h, scene);
}

void SynthesizeRawFrame(uint32_t width, uint32_t height, uint64_t counter, const FrameScene& scene,
                        std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  const int w = static_cast<int>(width / 2), h = static_cast<int>(height / 2);
  if (w != 320 && w != 640) return;  // the camera offers only the two modes
  const auto bytes = streamFor(w, h, scene)->Bytes(counter);
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
}

}  // namespace libdorix::sim
