// Raw frames of the 640 mode: decoding one frame, pushing frames through the
// cycle assembler, and repairing a torn frame.
#include <benchmark/benchmark.h>

#include <memory>

#include "dorix/assembler.h"
#include "dorix/frames.h"
#include "testing/camera/raw_frames.h"

namespace {

namespace cam = zenu::testing::camera;
// A raw frame holds twice the mode size in each direction, 1280 x 960 samples.
constexpr int kW = 640, kH = 480, kRawW = 2 * kW, kRawH = 2 * kH;

cam::RawStream textured() {
  cam::StreamOptions o;
  o.Width = kW;
  o.Height = kH;
  // Held by shared_ptr so the texture outlives this function inside the stream's callback and
  // copies of the callback stay cheap.
  auto tex = std::make_shared<std::vector<std::uint16_t>>(cam::TexturedSamples(kRawW, kRawH, 3));
  o.Taps = [tex](cam::Kind k, int x, int y) {
    // Each kind shifts the texture by 97 before taking it mod 1000, so the kinds differ; a texture
    // value of 950 for kind 1 gives 1047 mod 1000 = 47.
    auto at = [&](int r, int c) { return std::uint16_t(((*tex)[std::size_t(r * kRawW + c)] + 97 * int(k)) % 1000); };
    // The four taps of mode pixel (x, y) come from the 2 x 2 raw block starting at row 2y, column
    // 2x.
    return cam::Taps{at(2 * y, 2 * x), at(2 * y, 2 * x + 1), at(2 * y + 1, 2 * x), at(2 * y + 1, 2 * x + 1)};
  };
  return cam::RawStream(o);
}

void BM_DecodeFrame640(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = textured().Bytes(0);
  for (auto _ : state) {
    auto f = dorix::DecodeFrame(bytes, kRawW, kRawH);
    benchmark::DoNotOptimize(f->Samples.data());
  }
  // Throughput counts the encoded input bytes of each decode.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeFrame640)->Unit(benchmark::kMillisecond);

// One Push per frame of a running stream; a cycle comes out every fourth push.
// The frame copy that stands in for the next decoded frame is not timed.
void BM_AssemblerPush640(benchmark::State& state) {
  cam::RawStream s = textured();
  std::vector<dorix::Frame> frames;
  // Twelve frames, a whole number of four-frame cycles, so wrapping at seq mod 12 keeps the frames
  // in order.
  for (std::uint64_t i = 0; i < 12; i++) frames.push_back({kRawW, kRawH, s.Samples(i), {}});
  dorix::Assembler a;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dorix::Frame f = frames[seq % frames.size()];
    state.ResumeTiming();
    auto c = a.Push(std::move(f), seq++);
    benchmark::DoNotOptimize(c);
  }
  // Checked only after eight pushes, two full cycles; a run with no cycle or any torn frame is
  // reported.
  if (state.iterations() >= 8 && (a.Stats().Cycles == 0 || a.Stats().Torn != 0)) state.SkipWithError(("stream did not assemble: " + std::to_string(a.Stats().Cycles) + " cycles, " + std::to_string(a.Stats().Torn) + " torn").c_str());
}
BENCHMARK(BM_AssemblerPush640)->Unit(benchmark::kMicrosecond);

void BM_RepairTorn640(benchmark::State& state) {
  cam::RawStream s = textured();
  std::vector<std::uint16_t> truth = s.Samples(4), earlier = s.Samples(3);
  const int lost = int(state.range(0));
  // The tear falls at half the raw samples, 614,400, with the argument giving how many samples
  // were lost.
  dorix::Frame torn{kRawW, kRawH, cam::TearSamples(truth, earlier, kRawW * kRawH / 2, lost), {}};
  dorix::Frame ref{kRawW, kRawH, s.Samples(0), {}};
  for (auto _ : state) {
    auto r = dorix::RepairTorn(torn, lost, ref);
    if (!r) state.SkipWithError(std::string(r.error().Message()).c_str());
    benchmark::DoNotOptimize(r);
  }
}
// A small and a large loss, 1000 and 100,000 samples.
BENCHMARK(BM_RepairTorn640)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
