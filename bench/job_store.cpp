// The job store's cost per job: each job writes its record three times
// (received, printing, final; each synced before its rename) and deletes it,
// and the reconcile and the flusher list the whole folder.
#include <benchmark/benchmark.h>

#include "agent/jobs/store.h"
#include "base/clock.h"
#include "testing/tempdir.h"

namespace {

using zenu::jobs::jobStore;

void BM_JobRecordLifecycle(benchmark::State& state) {
  zenu::testing::TempDir dir;
  jobStore store(dir.path());
  int64_t id = 0;
  for (auto _ : state) {
    ++id;
    store.setPhase(id, "received", "", zenu::Clock::Real().Now());
    store.setPhase(id, "printing", "", zenu::Clock::Real().Now());
    store.setPhase(id, "done", "", zenu::Clock::Real().Now());
    store.remove(id);
  }
}
BENCHMARK(BM_JobRecordLifecycle)->Unit(benchmark::kMicrosecond);

void BM_ListRecords(benchmark::State& state) {
  zenu::testing::TempDir dir;
  jobStore store(dir.path());
  for (int64_t id = 1; id <= state.range(0); ++id) {
    store.setPhase(id, "error", "printer offline", zenu::Clock::Real().Now());
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.list());
}
BENCHMARK(BM_ListRecords)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
