// Speed of the measurement payload: a result with a fully valid 640 x 480
// cloud, its payload with the measuring frame's point list (base64) encoded,
// the organised PCD of the frame into memory, and a payload without cloud.
// Run pinned to one core (taskset -c 0) for the one-core figures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/dimension/payload.h"

namespace {

using namespace zenu::dimension;

// The mode size; the result's cloud gets one point for every one of the 640 x 480 = 307,200
// pixels.
constexpr int kW = 640, kH = 480;

MeasurementResult fullResult() {
  MeasurementResult r;
  r.Status = "ok";
  r.WidthMM = 312.46;
  r.LengthMM = 205.04;
  r.HeightMM = 118.93;
  std::vector<dorix::DXPointCloudData> cloud(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Points are stored row by row at x + kW * y, centred on the middle pixel at 1.7 per step,
      // with depth 1000 plus ((7x + 13y) mod 50) / 10, so depths run from 1000.0 to 1004.9 and
      // none is zero; x = 1, y = 1 gives 20 / 10, a depth of 1002.0.
      cloud[static_cast<size_t>(x + kW * y)] = {static_cast<float>(x - kW / 2) * 1.7f,
                                                static_cast<float>(y - kH / 2) * 1.7f,
                                                1000.0f + static_cast<float>((x * 7 + y * 13) % 50) / 10};
    }
  }
  r.Cloud = std::move(cloud);
  r.CloudWidth = kW;
  r.CloudHeight = kH;
  return r;
}

const MeasurementResult& result() {
  // Built once, on first use, so filling the cloud is never timed and every benchmark here reads
  // the same result.
  static const MeasurementResult r = fullResult();
  return r;
}

const identity kID = identity::From("PACK-01", "3.3.0", "Acme", 42);
const OrderMeta kOrder{"SO-1001", 2, 2345};

void BM_MeasurementJSONWithCloud640(benchmark::State& state) {
  const MeasurementResult& r = result();
  for (auto _ : state) {
    // The payload is built and marshalled on each iteration, so both costs are timed together; the
    // time stamp is taken inside the loop as well.
    auto text = measurementJSON(kID, r, &kOrder, true, nullptr, std::chrono::system_clock::now()).Marshal();
    benchmark::DoNotOptimize(text);
    // A failed encoding is reported but does not stop the loop.
    if (!text) state.SkipWithError("encoding failed");
  }
}
BENCHMARK(BM_MeasurementJSONWithCloud640)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FramePCDBase64_640(benchmark::State& state) {
  const MeasurementResult& r = result();
  for (auto _ : state) {
    auto p = pcdJSON(r, nullptr);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_FramePCDBase64_640)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrganisedPCD640(benchmark::State& state) {
  const MeasurementResult& r = result();
  std::string out;
  // Reserved at 12 bytes per point plus 256 so the appends seldom have to grow the string while
  // timed.
  out.reserve(static_cast<size_t>(kW) * kH * 12 + 256);
  const PCDSink sink = [&out](std::string_view s) {
    out.append(s);
    // An empty Error tells writePCD that the chunk was taken.
    return zenu::Error{};
  };
  for (auto _ : state) {
    // clear keeps the capacity, so every run writes into the same buffer.
    out.clear();
    PCDWritten w = writePCD(sink, r.Cloud.span(), kW, kH, true, {});
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OrganisedPCD640)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PayloadNoCloud(benchmark::State& state) {
  const MeasurementResult& r = result();
  for (auto _ : state) {
    // The identity's own payload of the same result, with no cloud encoding at all.
    auto text = kID.json(&r, &kOrder, std::chrono::system_clock::now()).Marshal();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PayloadNoCloud)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

namespace {
void BM_EncodeOnlyWithCloud640(benchmark::State& state) {
  // Built once before the loop so only Marshal is timed; set beside BM_MeasurementJSONWithCloud640
  // this separates building from encoding.
  const DimensionJSON d = measurementJSON(kID, result(), &kOrder, true, nullptr, std::chrono::system_clock::now());
  for (auto _ : state) {
    auto text = d.Marshal();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeOnlyWithCloud640)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
