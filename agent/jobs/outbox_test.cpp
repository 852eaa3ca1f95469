/*
 * Tests the start-up reconcile and the outbox flusher against the fixture's fake server, printer
 * and clock. Leftover records are planted with leave before make, so the pipeline's constructor
 * finds them as leftovers and holds those that are not "received". Records set on the store after
 * make reach only the flusher, since the leftovers list is taken once, in the constructor. The
 * flusher loop runs on its own thread through Flusher, and tests move the clock to drive its 30 s
 * passes. Outcomes are checked through the status reports the server got, the printer's calls, the
 * log text and what stays in the store.
 */
#include "agent/jobs/jobs_fixture.h"

namespace zenu::jobs {
namespace {

using OutboxTest = PipelineFixture;

// The flusher loop on a thread of its own, for a test's length.
class Flusher {
 public:
  // Cancelling this context cuts short the loop's Sleep, which then returns false and ends
  // outboxFlusherLoop.
  explicit Flusher(Pipeline& p) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&p, ctx = ctx] { p.outboxFlusherLoop(ctx); });
  }
  ~Flusher() {
    // Cancel before join: the loop leaves only when its Sleep is cut short, so joining first would
    // wait forever.
    cancel_();
    thread_.join();
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

// The content type does not end in "_uri", so resolveContent hands the content to the printer
// without a download.
FakeJob rawJob(int64_t id) { return FakeJob{id, "Label", "Zebra", "raw_base64", base64::Encode("^XA^XZ"), ""}; }

TEST_F(OutboxTest, ReconcileSettlesEachLeftoverByItsPhase) {
  leave(21, "printing");
  leave(22, "received");
  leave(23, "received");  // gone from the server
  leave(24, "received");  // the server cannot answer now
  leave(25, "done");
  leave(26, "error", "paper out");
  leave(27, "uncertain", "earlier doubt");
  // An unknown phase falls to the last branch of reconcileOutbox and is reported as an error with
  // its stored message.
  leave(28, "archived", "odd");
  srv.AddJob(rawJob(21));
  srv.AddJob(rawJob(22));
  srv.AddJob(rawJob(24));
  srv.AddJob(rawJob(25));
  // Job 24 exists, but its fetch answers 502, which is not a 404, so reprintFromRecord logs the
  // failure and keeps the record.
  srv.Script("GET", "/client/jobs/24", Reply::JSON(502, "bad gateway"));
  make();
  log::Capture logs;
  pipe->reconcileOutbox(cfg());
  // Jobs 22 to 24 are re-fetched on tasks of their own, so the test waits for their visible ends
  // before checking.
  ASSERT_TRUE(waitReports(22, 1));
  ASSERT_TRUE(Eventually([&] { return logs.Contains("Reconcile: failed to re-fetch job 24"); }));
  ASSERT_TRUE(settled());

  EXPECT_TRUE(logs.Contains("[INFO]  Reconciling 8 leftover job(s) from a previous run\n")) << logs.Text();
  EXPECT_TRUE(logs.Contains(
      "[WARN]  Job 21 was mid-print at shutdown — reporting uncertain (not reprinting)\n"));
  EXPECT_TRUE(logs.Contains("[INFO]  Job received (reconcile): Label → Zebra\n"));
  EXPECT_TRUE(logs.Contains("[ERROR] Reconcile: failed to re-fetch job 24: server returned 502: bad gateway\n"));
  EXPECT_EQ(reports(21), std::vector<std::string>{std::string("uncertain|") + kUncertainMessage});
  EXPECT_EQ(reports(22), std::vector<std::string>{"done|"});
  // Job 23 was never added to the server, so its fetch gets a 404, and the reported message
  // carries that reply.
  EXPECT_EQ(reports(23), std::vector<std::string>{
                             "error|reconcile: re-fetch failed: server returned 404: {\"error\":\"job not found\"}"});
  EXPECT_TRUE(reports(24).empty());
  EXPECT_EQ(reports(25), std::vector<std::string>{"done|"});
  EXPECT_EQ(reports(26), std::vector<std::string>{"error|paper out"});
  EXPECT_EQ(reports(27), std::vector<std::string>{"uncertain|earlier doubt"});
  EXPECT_EQ(reports(28), std::vector<std::string>{"error|odd"});
  // Only the job that never printed is printed, once.
  auto calls = printer.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, 22);
  // Acknowledged or gone: deleted. The passing failure keeps its record for the next start.
  std::vector<int64_t> left;
  for (const auto& r : pipe->store()->list()) left.push_back(r.JobID);
  // Job 21 is removed after its uncertain report, 23 after its 404 report, and 25 to 28 after
  // their re-sent outcomes are acknowledged.
  EXPECT_EQ(left, std::vector<int64_t>{24});
  EXPECT_EQ(stored(24)->Phase, "received");

  // Once per process.
  pipe->reconcileOutbox(cfg());
  ASSERT_TRUE(settled());
  // The second call returns at the reconciled_ flag, so job 24 is not fetched again.
  EXPECT_EQ(fetches(24), 1u);
}

TEST_F(OutboxTest, NothingLeftIsSilent) {
  make();
  log::Capture logs;
  pipe->reconcileOutbox(cfg());
  ASSERT_TRUE(settled());
  // An empty leftovers list returns before any log line or request.
  EXPECT_EQ(logs.Text(), "");
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(OutboxTest, LeftoversThatMayHavePrintedAreHeldUntilTheReconcile) {
  leave(31, "printing");
  leave(32, "done");
  leave(33, "received");
  for (int64_t id : {31, 32, 33}) srv.AddJob(rawJob(id));
  make();
  // The first poll comes before the reconcile: the held jobs are skipped, the
  // one that never printed is printed.
  log::Capture logs;
  // The constructor held 31 and 32; 33, being "received", was not held, so the poll acquires and
  // prints it.
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(33, 1));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logs.Contains("[DEBUG] Skipping duplicate job #31 (already in-flight or recently processed)"));
  EXPECT_TRUE(logs.Contains("[DEBUG] Skipping duplicate job #32 (already in-flight or recently processed)"));
  pipe->handleWSPrintJob(31);
  EXPECT_TRUE(logs.Contains("[DEBUG] Skipping duplicate WS job #31 (already in-flight or recently processed)"));
  EXPECT_EQ(fetches(31) + fetches(32), 0u);
  EXPECT_EQ(printer.countFor(31) + printer.countFor(32), 0u);

  // The reconcile comes late, after job 33's 60 s window: its record is gone,
  // so it is not printed again.
  clock.Advance(61s);
  pipe->reconcileOutbox(cfg());
  ASSERT_TRUE(waitReports(31, 1));
  ASSERT_TRUE(settled());
  EXPECT_EQ(reports(31), std::vector<std::string>{std::string("uncertain|") + kUncertainMessage});
  EXPECT_EQ(reports(32), std::vector<std::string>{"done|"});
  EXPECT_EQ(printer.countFor(33), 1u);
  EXPECT_EQ(fetches(33), 1u);
  EXPECT_EQ(printer.count(), 1u);
  EXPECT_TRUE(pipe->store()->list().empty());
}

TEST_F(OutboxTest, FlusherSendsFinalRecordsAtLeastFifteenSecondsOld) {
  make();
  const SysTime t0 = clock.Now();
  jobStore& s = *pipe->store();
  s.setPhase(41, "done", "", t0 - 100s);
  s.setPhase(42, "error", "jam", t0 + 15s);  // exactly 15 s old at the first pass
  s.setPhase(43, "uncertain", "?", t0 + 25s);  // 5 s old at the first pass
  s.setPhase(44, "printing", "", t0 - 100s);
  s.setPhase(45, "received", "", t0 - 100s);
  srv.Script("POST", "/client/jobs/42/status", Reply::JSON(500, "{}"));
  Flusher flusher(*pipe);

  log::Capture logs;
  // The flusher must be asleep on the clock before it is moved, or the advance could pass before
  // its wait begins.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(29s);
  EXPECT_TRUE(srv.Requests().empty());  // first pass 30 s after start
  clock.Advance(1s);
  ASSERT_TRUE(clock.BlockUntil(1));  // the pass is over
  EXPECT_EQ(reports(41), std::vector<std::string>{"done|"});
  EXPECT_EQ(reports(42), std::vector<std::string>{"error|jam"});
  EXPECT_TRUE(reports(43).empty());
  EXPECT_EQ(srv.Requests().size(), 2u);
  EXPECT_FALSE(stored(41));
  // The scripted 500 is neither success nor 404, so flushOutbox keeps the record and, unlike
  // reportResult, logs nothing.
  EXPECT_TRUE(stored(42));  // failed, silently kept
  EXPECT_EQ(logs.Text(), "");

  clock.Advance(30s);
  ASSERT_TRUE(clock.BlockUntil(1));
  // At t0 + 60 s job 42 is sent again after its 500, and 43, now 35 s old, goes out; 44 and 45 are
  // not final and stay.
  EXPECT_EQ(reports(42).size(), 2u);
  EXPECT_EQ(reports(43), std::vector<std::string>{"uncertain|?"});
  std::vector<int64_t> left;
  for (const auto& r : s.list()) left.push_back(r.JobID);
  EXPECT_EQ(left, (std::vector<int64_t>{44, 45}));
}

TEST_F(OutboxTest, FlusherWaitsForAKeyAURLAndAnEnabledAccount) {
  make();
  pipe->store()->setPhase(51, "done", "", clock.Now() - 60s);
  Flusher flusher(*pipe);
  // One flusher pass: wait for its sleep, advance one kFlushInterval, then wait until it sleeps
  // again.
  auto pass = [&] {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(30s);
    ASSERT_TRUE(clock.BlockUntil(1));
  };

  ASSERT_FALSE(config::Update([](config::Config& c) { c.APIKey = ""; }));
  pass();
  ASSERT_FALSE(config::Update([&](config::Config& c) {
    c.APIKey = "zp_key";
    c.ServerURL = "";
  }));
  pass();
  ASSERT_FALSE(config::Update([&](config::Config& c) { c.ServerURL = srv.URL(); }));
  cli->account().setAccountDisabled(true);
  pass();
  // Each of the three passes stopped at one of the guards in outboxFlusherLoop, so record 51 was
  // never sent.
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_TRUE(stored(51));

  cli->account().setAccountDisabled(false);
  pass();
  EXPECT_EQ(reports(51), std::vector<std::string>{"done|"});
  EXPECT_FALSE(stored(51));
}

TEST_F(OutboxTest, WithoutAStoreEverythingRunsAndNothingIsRecorded) {
  ASSERT_FALSE(fs::WriteFile(dir.path() / "file", "x"));
  log::Capture logs;
  // A folder cannot be made under a regular file, so the store fails and the pipeline runs in
  // memory only.
  make(dir.path() / "file" / "queue");
  EXPECT_TRUE(logs.Contains("[WARN]  durable job queue unavailable, falling back to in-memory only: mkdir "))
      << logs.Text();
  EXPECT_EQ(pipe->store(), nullptr);
  srv.AddJob(rawJob(61));
  srv.Script("POST", "/client/jobs/61/status", Reply::JSON(500, "{}"));
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(61, 1));
  ASSERT_TRUE(settled());
  EXPECT_EQ(printer.count(), 1u);
  pipe->reconcileOutbox(cfg());
  pipe->flushOutbox(cfg());
  ASSERT_TRUE(settled());
  // With no store, the failed report of 61 is not kept, so neither the reconcile nor flushOutbox
  // sends it again.
  EXPECT_EQ(statuses(61).size(), 1u);
  EXPECT_FALSE(logs.Contains("Reconciling"));
}

}  // namespace
}  // namespace zenu::jobs
