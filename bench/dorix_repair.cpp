// The calibration repair's search at its limit: 2,097,152 candidates of a
// 789-byte payload, none matching, on one worker and on several; and the same
// number of candidates with every doubt past byte 640, where the bytes before
// the first doubt's 64-byte block are hashed once.
#include <benchmark/benchmark.h>

#include "dorix/live/repair.h"
#include "dorix/md5.h"
#include "testing/camera/known_units.h"

namespace {

using dorix::live::Bytes;

struct Setup {
  Bytes stored;
  Bytes own, other;
};

// Two unreadable bytes at intrinsics positions a and b (256 values each) and
// `pairs` bytes past `from` where the two blocks differ (2 values each).
Setup make(std::size_t a, std::size_t b, std::size_t from, int pairs) {
  Setup s;
  s.own = zenu::testing::camera::KnownUnitPayload(0, 320);
  s.other = zenu::testing::camera::KnownUnitPayload(0, 640);
  if (a != 0) s.own[a] = 0xFF;
  if (b != 0) s.own[b] = 0xFF;
  int placed = 0;
  for (std::size_t i = from; placed < pairs && i + 1 < s.other.size(); i += 7) {
    if (s.other[i] == 0xFF || s.other[i] == 0x01 || s.other[i + 1] == 0xFF || s.other[i + 1] == 0x01) continue;
    s.other[i] = std::uint8_t(s.other[i] ^ 0x24);
    placed++;
  }
  auto d = dorix::MD5::Of(Bytes(s.own.size(), 0));  // matches no candidate
  s.stored.assign(d.begin(), d.end());
  return s;
}

void run(benchmark::State& state, const Setup& s, std::int64_t candidates) {
  const int workers = int(state.range(0));
  const Bytes reads[] = {s.own};
  const Bytes others[] = {s.other};
  for (auto _ : state) {
    auto r = dorix::live::RepairBlock(s.stored, reads, others, false, {}, workers);
    benchmark::DoNotOptimize(r);
    if (r) state.SkipWithError("unexpected match");
  }
  state.SetItemsProcessed(state.iterations() * candidates);
}

// 256 * 256 * 2^5 = 2,097,152, the first doubt at byte 3.
void BM_RepairSearchAtLimit(benchmark::State& state) {
  static const Setup s = make(3, 4, 100, 5);
  run(state, s, 2'097'152);
}
BENCHMARK(BM_RepairSearchAtLimit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// 2^16 candidates: first doubt among the intrinsics, then every doubt past byte 640.
void BM_RepairSearchEarlyDoubts(benchmark::State& state) {
  static const Setup s = make(3, 0, 100, 8);
  run(state, s, 65'536);
}
BENCHMARK(BM_RepairSearchEarlyDoubts)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepairSearchLateDoubts(benchmark::State& state) {
  static const Setup s = make(0, 0, 641, 16);
  run(state, s, 65'536);
}
BENCHMARK(BM_RepairSearchLateDoubts)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One MD5 of a whole payload.
void BM_MD5Payload(benchmark::State& state) {
  const Bytes p = zenu::testing::camera::KnownUnitPayload(0, 320);
  for (auto _ : state) benchmark::DoNotOptimize(dorix::MD5::Of(p));
  state.SetBytesProcessed(state.iterations() * std::int64_t(p.size()));
}
BENCHMARK(BM_MD5Payload);

}  // namespace
