// Speed of the per-frame work of the camera sensor: the CRC-32C of a
// 640 x 480 depth image (the processor's instruction and the portable tables)
// and auto exposure's next integration time over the whole picture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "agent/dimension/depth_checksum.h"
#include "agent/dimension/exposure.h"
#include "base/crc32c.h"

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

}  // namespace
