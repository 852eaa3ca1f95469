// Speed of the infrared preview: the gain sample and the ZLIR frame of a
// 640 x 480 infrared picture, and the percentile by selection against a full
// sort of the same sample. Run pinned to one core (taskset -c 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/lidarui/preview.h"

namespace {

using namespace zenu::lidarui;

constexpr int kW = 640, kH = 480;

const std::vector<uint16_t>& picture() {
  static const std::vector<uint16_t> ir = [] {
    std::vector<uint16_t> v(static_cast<size_t>(kW) * kH);
    uint32_t s = 12345;
    for (auto& x : v) {
      s = s * 1664525u + 1013904223u;
      x = static_cast<uint16_t>((s >> 16) % 1200);
    }
    return v;
  }();
  return ir;
}

void BM_GainAndZLIR(benchmark::State& st) {
  const auto& ir = picture();
  std::vector<uint16_t> scratch;
  double kept = 0;
  for (auto _ : st) {
    kept = smoothGain(kept, irGainSample(ir.data(), ir.size(), scratch));
    std::string f = encodeZLIR(ir.data(), kW, kH, kept);
    benchmark::DoNotOptimize(f.data());
  }
}
BENCHMARK(BM_GainAndZLIR)->Unit(benchmark::kMicrosecond);

void BM_GainSelect(benchmark::State& st) {
  const auto& ir = picture();
  std::vector<uint16_t> scratch;
  for (auto _ : st) benchmark::DoNotOptimize(irGainSample(ir.data(), ir.size(), scratch));
}
BENCHMARK(BM_GainSelect)->Unit(benchmark::kMicrosecond);

void BM_GainSort(benchmark::State& st) {
  const auto& ir = picture();
  std::vector<uint16_t> s;
  for (auto _ : st) {
    s.clear();
    for (size_t i = 0; i < ir.size(); i += 16) s.push_back(ir[i]);
    std::sort(s.begin(), s.end());
    benchmark::DoNotOptimize(s[s.size() * 99 / 100]);
  }
}
BENCHMARK(BM_GainSort)->Unit(benchmark::kMicrosecond);

}  // namespace
