// The pipeline against the fake cloud print server, with a manual clock, a
// scripted print function and the job store in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "agent/client/client.h"
#include "agent/config/config.h"
#include "agent/jobs/pipeline.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/http_client.h"
#include "base/json_value.h"
#include "base/log.h"
#include "testing/eventually.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/tempdir.h"

namespace zenu::jobs {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeCloud;
using testing::FakeJob;
using testing::RecordedRequest;
using testing::Reply;

// The print function: answers from a script (later calls succeed), records
// every call, and can hold calls until released.
class ScriptedPrinter {
 public:
  // Records the job and counts it as waiting, then notifies before blocking on the gate so that a
  // test can see the call arrive. The outcome is taken only after release, so a script set while a
  // call is held still applies to it. An empty script gives the default successful outcome.
  printer::PrintOutcome operator()(const printer::PrintJob& job) {
    std::unique_lock lk(mu_);
    calls_.push_back(job);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !gated_; });
    --waiting_;
    if (script_.empty()) return {true, "", false};
    auto r = script_.front();
    script_.pop_front();
    return r;
  }
  // Replaces, rather than adds to, any scripted outcomes still left.
  void script(std::vector<printer::PrintOutcome> results) {
    std::lock_guard lk(mu_);
    script_.assign(results.begin(), results.end());
  }
  // Calls that arrive after gate block until release, and release wakes all of them at once.
  void gate() {
    std::lock_guard lk(mu_);
    gated_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    gated_ = false;
    cv_.notify_all();
  }
  // Calls blocked at the gate, plus any just woken that have not yet taken their outcome.
  size_t waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  // A copy, so tests can inspect the calls without holding the lock.
  std::vector<printer::PrintJob> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t count() { return calls().size(); }
  size_t countFor(int64_t id) {
    size_t n = 0;
    for (const auto& c : calls()) n += c.ID == id ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<printer::PrintOutcome> script_;
  std::vector<printer::PrintJob> calls_;
  bool gated_ = false;
  size_t waiting_ = 0;
};

// A body that fails to parse gives an empty Value, so lookups fall back to their defaults.
inline json::Value bodyOf(const RecordedRequest& r) {
  auto v = json::Parse(r.body);
  return v ? *v : json::Value();
}

class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // InitAt and Update return errors, false on success. The config points the client at the fake
    // server with a key and an enabled account.
    ASSERT_FALSE(config::InitAt(dir.path() / "cfg"));
    ASSERT_FALSE(config::Update([&](config::Config& c) {
      c.ServerURL = srv.URL();
      c.APIKey = "zp_key";
      c.AccountDisabled = false;
    }));
  }
  void TearDown() override { stop(); }

  std::filesystem::path queue() const { return dir.path() / "queue"; }

  // Builds the client (not run) and the pipeline on it.
  Pipeline& make(std::optional<std::filesystem::path> storeDir = std::nullopt,
                 Duration httpTimeout = std::chrono::seconds(30)) {
    // Order matters: the pipeline installs its hooks into the client options before the client is
    // built, then attaches to the built client.
    Pipeline::Options po;
    po.clock = &clock;
    po.storeDir = storeDir ? *storeDir : queue();
    if (!realPrint) po.printJobFunc = [this](const printer::PrintJob& j) { return printer(j); };
    pipe = std::make_unique<Pipeline>(std::move(po));
    client::Options co;
    co.repo = client::NewHTTPServerRepository(http::Client(http::Client::Options{.timeout = httpTimeout}));
    co.clock = &clock;
    co.hostname = "test-host";
    // The stub hooks report no printers, empty stats and an empty queue, so results depend only on
    // the fake server and the pipeline.
    co.hooks.listPrinters = [] { return Result<std::vector<printer::Printer>>(); };
    co.hooks.collectStats = [] { return sysinfo::Stats{}; };
    co.hooks.collectPrintQueue = [] { return std::string("[]"); };
    pipe->InstallHooks(co.hooks);
    cli = client::New(std::move(co));
    pipe->Attach(*cli);
    return *pipe;
  }
  // Runs the client's main loop on a thread of its own until stop.
  void run() {
    // stop ends Run by calling the cancel function kept in cancelRun.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancelRun = cancel;
    runner = std::thread([this, ctx = ctx] { cli->Run(ctx); });
  }
  // Cancels and joins the client loop first, then releases the gate so print calls held there can
  // return before Pipeline::Stop. A second call from TearDown finds nothing left to do.
  void stop() {
    if (runner.joinable()) {
      cancelRun();
      runner.join();
    }
    printer.release();
    if (pipe) pipe->Stop();
    pipe.reset();
    cli.reset();
  }

  config::Config cfg() const { return config::Get(); }
  // Every job and log task has ended.
  bool settled() {
    // Eventually polls until the pipeline reports no running tasks.
    return Eventually([&] { return pipe->runningTasks() == 0; });
  }

  std::vector<RecordedRequest> statuses(int64_t id) const {
    return srv.RequestsTo("POST", "/client/jobs/" + std::to_string(id) + "/status");
  }
  size_t fetches(int64_t id) const { return srv.RequestsTo("GET", "/client/jobs/" + std::to_string(id)).size(); }
  // The status reports of a job as "status|error".
  std::vector<std::string> reports(int64_t id) const {
    std::vector<std::string> out;
    for (const auto& r : statuses(id)) {
      json::Value v = bodyOf(r);
      // For example, a body with status "failed" and error "x" becomes "failed|x"; a missing field
      // shows as "?".
      out.push_back(v.value("status", "?") + "|" + v.value("error", "?"));
    }
    return out;
  }
  bool waitReports(int64_t id, size_t n) {
    return Eventually([&] { return statuses(id).size() >= n; });
  }
  std::filesystem::path record(int64_t id) const { return queue() / (std::to_string(id) + ".json"); }
  // Reads through a new jobStore on the same folder, so it sees only what was written to disk.
  std::optional<jobRecord> stored(int64_t id) {
    jobStore s(queue());
    return s.get(id);
  }
  // A record as a previous run left it.
  void leave(int64_t id, std::string_view phase, const std::string& msg = "") {
    // The queue folder is made before setPhase writes the record; the phase is stamped with the
    // manual clock's time.
    jobStore s(queue());
    ASSERT_FALSE(fs::MkdirAll(queue()));
    s.setPhase(id, phase, msg, clock.Now());
  }

  testing::TempDir dir;
  FakeCloud srv;
  ManualClock clock;
  ScriptedPrinter printer;
  std::unique_ptr<Pipeline> pipe;
  std::unique_ptr<client::Client> cli;
  bool realPrint = false;  // print through printer::Print instead of the script
  // Set by run; stop calls it only when runner is joinable.
  CancelFunc cancelRun;
  std::thread runner;
};

}  // namespace zenu::jobs
