// Cloud REST calls against the fake server on loopback: a light heartbeat
// (connection reuse, JSON body, status check) and the largest job content
// reply the pipeline accepts (50 MiB of base64 data inside JSON).
#include <benchmark/benchmark.h>

#include "agent/client/api.h"
#include "testing/fakecloud/fake_cloud.h"

namespace {

using namespace zenu;

void BM_HeartbeatLight(benchmark::State& state) {
  testing::FakeCloud srv;
  auto repo = client::NewHTTPServerRepository(http::Client());
  config::Config cfg;
  cfg.ServerURL = srv.URL();
  cfg.APIKey = "key";
  for (auto _ : state) {
    if (Error e = repo->HeartbeatLight(cfg, 1)) state.SkipWithError(e.String().c_str());
  }
}
BENCHMARK(BM_HeartbeatLight)->Unit(benchmark::kMicrosecond);

void BM_FetchJobContent50MiB(benchmark::State& state) {
  testing::FakeCloud srv;
  // 50 MiB of content is 69,905,068 base64 characters.
  srv.AddJob(testing::FakeJob{1, "big", "Zebra", "pdf_base64", std::string(69905068, 'A'), ""});
  auto repo = client::NewHTTPServerRepository(http::Client());
  config::Config cfg;
  cfg.ServerURL = srv.URL();
  for (auto _ : state) {
    auto job = repo->FetchJobContent(cfg, 1);
    if (!job) state.SkipWithError(job.error().String().c_str());
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 69905068);
}
BENCHMARK(BM_FetchJobContent50MiB)->Unit(benchmark::kMillisecond);

}  // namespace
