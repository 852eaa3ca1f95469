// One scale line to one reading, per model. The custom expression is compiled
// for every line; scales send a few to a few dozen lines a second.
#include <benchmark/benchmark.h>

#include "agent/scale/parse.h"

namespace {

using zenu::scale::parseLineWithModel;

void BM_PlainNumber(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseLineWithModel("  1234.5 g\r", "QARV-K7", "", "g", {}));
  }
}
BENCHMARK(BM_PlainNumber);

void BM_CommaSeparated(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        parseLineWithModel("ST,GS,+0001.234kg", "QARV-40B/QARV-220", "", "g", {}));
  }
}
BENCHMARK(BM_CommaSeparated);

void BM_CustomExpression(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseLineWithModel(
        "W: 250 g", "other", R"(W:\s*(?P<weight>[\d.]+)\s*(?P<unit>[a-z]+)?)", "g", {}));
  }
}
BENCHMARK(BM_CustomExpression);

}  // namespace
