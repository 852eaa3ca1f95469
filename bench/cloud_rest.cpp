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
  // 50 MiB of content is 69,905,068 base64 characters; the reply is built once.
  srv.Always("GET", "/client/jobs/1",
             testing::Reply::JSON(200, R"({"id":1,"title":"big","printerName":"Zebra","contentType":"pdf_base64",)"
                                       R"("content":")" + std::string(69905068, 'A') + "\"}"));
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

namespace {

// The transport alone: the same number of bytes without JSON decoding.
void BM_HTTPGet70MB(benchmark::State& state) {
  zenu::testing::FakeCloud srv;
  zenu::testing::Reply r;
  r.streamBytes = 69905068;
  srv.Always("GET", "/blob", r);
  zenu::http::Client c;
  zenu::http::Request req;
  req.url = srv.URL() + "/blob";
  for (auto _ : state) {
    auto resp = c.Do(req);
    if (!resp) state.SkipWithError(resp.error().String().c_str());
    benchmark::DoNotOptimize(resp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 69905068);
}
BENCHMARK(BM_HTTPGet70MB)->Unit(benchmark::kMillisecond);

}  // namespace
