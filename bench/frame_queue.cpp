// The frame queue's cost per frame in the 640 depth mode: the reader's copy of
// a 1280×960 raw frame into a pooled buffer with the stale measure, and the
// caller's copy out (2 × 2,457,600 bytes). Goal: at most 1.5 ms per frame and
// no allocation once the pool and the tail history are filled.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "libdorix/src/queue.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 960, kRow = kWidth * 2;

void pushAndRead(benchmark::State& state, int32_t pitch) {
  const std::size_t stride = static_cast<std::size_t>(std::abs(pitch));
  std::vector<uint8_t> source(stride * kHeight);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const uint8_t* first_row = pitch > 0 ? source.data() : source.data() + (kHeight - 1) * stride;
  std::vector<uint8_t> out(static_cast<std::size_t>(kRow) * kHeight);
  libdorix::FrameQueue queue(kWidth, kHeight, 0);
  // Fill the pool and the tail history first.
  for (int i = 0; i < 16; ++i) {
    source[source.size() - 1 - i] ^= 0x5A;
    queue.push(kWidth, kHeight, pitch, first_row, i);
    (void)queue.read(out, std::chrono::steady_clock::now());
  }
  const uint64_t before = allocations.load();
  int64_t t = 0;
  for (auto _ : state) {
    source[source.size() - 1] ^= 0x5A;  // a fresh tail, like a live frame
    queue.push(kWidth, kHeight, pitch, first_row, ++t);
    auto info = queue.read(out, std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(info);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocations"] = static_cast<double>(allocations.load() - before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kRow * kHeight);
}

void BM_PushRead640ModeTightRows(benchmark::State& state) { pushAndRead(state, kRow); }
BENCHMARK(BM_PushRead640ModeTightRows)->Unit(benchmark::kMicrosecond);

void BM_PushRead640ModePaddedRows(benchmark::State& state) { pushAndRead(state, kRow + 64); }
BENCHMARK(BM_PushRead640ModePaddedRows)->Unit(benchmark::kMicrosecond);

void BM_PushRead640ModeBottomUp(benchmark::State& state) { pushAndRead(state, -static_cast<int32_t>(kRow)); }
BENCHMARK(BM_PushRead640ModeBottomUp)->Unit(benchmark::kMicrosecond);

}  // namespace
