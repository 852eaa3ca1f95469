// Speed of the per-frame work of the camera sensor: the CRC-32C of a
// 640 x 480 depth image (the processor's instruction and the portable tables),
// auto exposure's next integration time over the whole picture, a fresh
// capture (copy, checksum, depth check) and the averaging work per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/dimension/depth_checksum.h"
#include "agent/dimension/exposure.h"
#include "agent/dimension/sensor.h"
#include "base/crc32c.h"
#include "testing/scene/scripted_session.h"
#include "testing/tempdir.h"

namespace {

std::vector<uint16_t> depthImage() {
  std::vector<uint16_t> d(640 * 480);
  uint32_t x = 1;
  for (auto& v : d) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint16_t>(600 + (x >> 22));
  }
  return d;
}

void BM_DepthChecksum(benchmark::State& st) {
  const auto d = depthImage();
  for (auto _ : st) benchmark::DoNotOptimize(zenu::dimension::depthChecksum(d));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(d.size() * 2));
}
BENCHMARK(BM_DepthChecksum)->Unit(benchmark::kMicrosecond);

void BM_Crc32cPortable(benchmark::State& st) {
  const auto d = depthImage();
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  for (auto _ : st) benchmark::DoNotOptimize(zenu::detail::Crc32cPortable(~0u, p, d.size() * 2));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(d.size() * 2));
}
BENCHMARK(BM_Crc32cPortable)->Unit(benchmark::kMicrosecond);

void BM_Crc32cSSE42(benchmark::State& st) {
  if (!zenu::detail::Crc32cHasSSE42()) {
    st.SkipWithError("no SSE4.2");
    return;
  }
  const auto d = depthImage();
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  for (auto _ : st) benchmark::DoNotOptimize(zenu::detail::Crc32cSSE42(~0u, p, d.size() * 2));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(d.size() * 2));
}
BENCHMARK(BM_Crc32cSSE42)->Unit(benchmark::kMicrosecond);

void BM_NextExposureWholePicture(benchmark::State& st) {
  zenu::dimension::CapturedFrame f;
  f.Width = 640;
  f.Height = 480;
  f.Depth = depthImage();
  f.IR.resize(f.Depth.size());
  for (size_t i = 0; i < f.IR.size(); ++i) f.IR[i] = static_cast<uint16_t>(f.Depth[i] / 3);
  const zenu::dimension::PixelRect whole{0, 0, 640, 480};
  for (auto _ : st) benchmark::DoNotOptimize(zenu::dimension::nextExposure(500, &f, whole));
}
BENCHMARK(BM_NextExposureWholePicture)->Unit(benchmark::kMicrosecond);

// A clock whose timers fire at once, after a hook has run: every pause of the
// sensor becomes "the camera delivered the next frame".
class instantClock : public zenu::Clock {
 public:
  zenu::SysTime Now() const override { return zenu::Clock::Real().Now(); }
  std::unique_ptr<zenu::Timer> AfterFunc(zenu::Duration, std::function<void()> fn) override {
    if (hook) hook();
    fn();
    return std::make_unique<fired>();
  }
  std::function<void()> hook;

 private:
  struct fired : zenu::Timer {
    bool Stop() override { return false; }
  };
};

// A sensor open on a scripted 640 x 480 camera, with frames that all differ.
struct openSensor {
  openSensor() {
    zenu::testing::Scene scene;
    scene.camera = zenu::testing::Camera::Mode(640);
    scene.tableDistance = 800;
    cam = std::make_shared<zenu::testing::ScriptedSession>(scene);
    sensor = std::make_unique<zenu::dimension::Sensor>(
        cam->Library(), zenu::dimension::SensorOptions{.Clock = &clock, .ExecutableDir = exe.path()});
    for (int k = 0; k < 16; k++) {
      zenu::testing::Frame f;
      f.width = 640;
      f.height = 480;
      f.depth = depthImage();
      f.depth[size_t(k) * 1000] ^= 0x5;  // one sample apart
      f.infrared.assign(f.depth.size(), 300);
      frames.push_back(std::move(f));
    }
    clock.hook = [this] { deliver(); };
    ok = !sensor->Init(nullptr);
  }
  void deliver() { cam->Deliver(frames[next++ % frames.size()]); }

  instantClock clock;
  zenu::testing::TempDir exe;
  std::shared_ptr<zenu::testing::ScriptedSession> cam;
  std::unique_ptr<zenu::dimension::Sensor> sensor;
  std::vector<zenu::testing::Frame> frames;
  size_t next = 0;
  bool ok = false;
};

void BM_CaptureFresh(benchmark::State& st) {
  openSensor o;
  if (!o.ok) {
    st.SkipWithError("sensor did not open");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    o.deliver();
    st.ResumeTiming();
    auto f = o.sensor->CaptureFresh();
    if (!f) st.SkipWithError("no fresh frame");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_CaptureFresh)->Unit(benchmark::kMicrosecond);

// CaptureAveraged(10), its pauses (the frame deliveries) taken out: the time
// per call divided by 10 is the work per accumulated frame.
void BM_CaptureAveraged10(benchmark::State& st) {
  openSensor o;
  if (!o.ok) {
    st.SkipWithError("sensor did not open");
    return;
  }
  std::chrono::steady_clock::duration waited{};
  o.clock.hook = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    o.deliver();
    waited += std::chrono::steady_clock::now() - t0;
  };
  for (auto _ : st) {
    waited = {};
    const auto t0 = std::chrono::steady_clock::now();
    auto f = o.sensor->CaptureAveraged(10);
    const auto spent = std::chrono::steady_clock::now() - t0 - waited;
    if (!f) st.SkipWithError("averaging failed");
    benchmark::DoNotOptimize(f);
    st.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
}
BENCHMARK(BM_CaptureAveraged10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
