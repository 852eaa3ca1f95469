/*
 * Runs the job pipeline against a fake server, a fake printer and a manual clock that moves only
 * when a test advances it. Each test calls make() to build the pipeline, adds jobs to the fake
 * server, and starts work through pollJobs or handleWSPrintJob. It then waits for status reports
 * with waitReports and for all work to end with settled() before checking printer calls, status
 * bodies, stored records and log lines. Tests that loop over cases call stop() at the end of each
 * case, so the next make() starts fresh.
 */
#include "agent/jobs/jobs_fixture.h"

namespace zenu::jobs {
namespace {

using PipelineTest = PipelineFixture;

// Builds a raw_base64 job whose content is a fixed base64-encoded label, with title and printer
// defaulted, so most tests only choose an id.
FakeJob rawJob(int64_t id, std::string title = "Label", std::string printerName = "Zebra") {
  return FakeJob{id, std::move(title), std::move(printerName), "raw_base64", base64::Encode("^XA^XZ"), ""};
}

// One poll carries job 5 through printing, a "done" report and removal of its record, and the
// printer receives every job field exactly as the server listed it.
TEST_F(PipelineTest, PolledJobIsPrintedReportedAndItsRecordRemoved) {
  make();
  srv.AddJob(FakeJob{5, "Box 5%d", "Zebra", "raw_base64", base64::Encode("^XA^FO5^XZ"), ""});
  log::Capture logs;
  // A falsy Error means the list call succeeded; the job runs in the background, so the test waits
  // for its report rather than checking right after the call.
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(5, 1));
  ASSERT_TRUE(settled());

  auto calls = printer.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, 5);
  EXPECT_EQ(calls[0].Title, "Box 5%d");
  EXPECT_EQ(calls[0].PrinterName, "Zebra");
  EXPECT_EQ(calls[0].ContentType, "raw_base64");
  EXPECT_EQ(calls[0].Content, base64::Encode("^XA^FO5^XZ"));
  // The error field is sent even when empty.
  EXPECT_EQ(statuses(5)[0].body, R"({"error":"","status":"done"})");
  EXPECT_FALSE(std::filesystem::exists(record(5)));
  EXPECT_TRUE(srv.PendingJobs().empty());
  EXPECT_EQ(cli->GetStatus().LastJob, "Box 5%d");
  // The list call names the host; the percent sign reaches both logs unchanged.
  EXPECT_EQ(srv.RequestsTo("GET", "/client/jobs")[0].query, "hostname=test-host");
  EXPECT_TRUE(logs.Contains("[INFO]  Job received (poll): Box 5%d → Zebra\n")) << logs.Text();
  EXPECT_TRUE(logs.Contains("[INFO]  Print completed: Box 5%d → Zebra\n")) << logs.Text();
  std::vector<std::string> remote;
  for (const auto& r : srv.RequestsTo("POST", "/client/log")) remote.push_back(r.body);
  // Remote log lines are sent independently of each other, so their arrival order is not fixed;
  // sorting makes the comparison independent of order.
  std::sort(remote.begin(), remote.end());
  EXPECT_EQ(remote, (std::vector<std::string>{
                        R"({"level":"info","message":"Job received (poll): Box 5%d → Zebra","context":)"
                        R"({"content_type":"raw_base64","job_id":5,"printer":"Zebra","title":"Box 5%d","trigger":"poll"}})",
                        R"({"level":"info","message":"Print completed: Box 5%d → Zebra","context":)"
                        R"({"content_type":"raw_base64","job_id":5,"printer":"Zebra","title":"Box 5%d","trigger":"poll"}})",
                    }));
}

TEST_F(PipelineTest, PhasesAreRecordedOnTheWay) {
  make();
  srv.AddJob(rawJob(6));
  // gate() holds each print call until release(), so the record can be inspected while the job is
  // in the middle of printing.
  printer.gate();
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(Eventually([&] { return printer.waiting() == 1; }));
  auto rec = stored(6);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Phase, "printing");
  // The clock has not moved, so the record's time equals clock.Now() exactly.
  EXPECT_EQ(rec->UpdatedAt, clock.Now());
  printer.release();
  ASSERT_TRUE(waitReports(6, 1));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(stored(6));
}

// A failing list request is returned by pollJobs itself, with status and body in the message,
// unlike per-job failures, which are only logged or reported.
TEST_F(PipelineTest, ListFailureIsReturned) {
  make();
  srv.Script("GET", "/client/jobs", Reply::JSON(500, "{\"error\":\"db down\"}"));
  Error err = pipe->pollJobs(cfg());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "server returned 500: {\"error\":\"db down\"}");
}

// A failed content fetch logs an error but sends no status and leaves no record, so the job is
// free to run on a later trigger.
TEST_F(PipelineTest, FetchFailureReleasesTheJobWithoutAReport) {
  make();
  srv.AddJob(rawJob(7));
  srv.Script("GET", "/client/jobs/7", Reply::JSON(503, "busy"));
  log::Capture logs;
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(Eventually([&] { return logs.Contains("Failed to fetch content for job 7: server returned 503: busy"); }));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(statuses(7).empty());
  EXPECT_EQ(printer.count(), 0u);
  EXPECT_FALSE(stored(7));
  // Released: once its 60 s window has passed, the next announcement runs it.
  clock.Advance(61s);
  pipe->handleWSPrintJob(7);
  ASSERT_TRUE(waitReports(7, 1));
  EXPECT_EQ(printer.count(), 1u);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logs.Contains("[ERROR] Failed to fetch content for job 7: server returned 503: busy\n"));
}

// A fetched job that names another id (or none) is refused as an error on
// the job asked for: nothing prints, and the job listed is settled rather
// than printed again on every poll.
TEST_F(PipelineTest, FetchedJobUnderAnotherIdIsRefused) {
  struct Case {
    int64_t id;
    const char* body;
    const char* report;
  };
  // The first body has no id, which the report shows as 0; the second names 9 although 18 was
  // asked for.
  const Case cases[] = {
      {8, R"({"title":"Label","printerName":"Zebra","contentType":"raw_base64","content":"XkFYXlha"})",
       "error|fetched job has id 0, not 8: not printed"},
      {18, R"({"id":9,"title":"Label","printerName":"Zebra","contentType":"raw_base64","content":"XkFYXlha"})",
       "error|fetched job has id 9, not 18: not printed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    make();
    srv.AddJob(rawJob(c.id));
    srv.Script("GET", "/client/jobs/" + std::to_string(c.id), Reply::JSON(200, c.body));
    ASSERT_FALSE(pipe->pollJobs(cfg()));
    ASSERT_TRUE(waitReports(c.id, 1));
    ASSERT_TRUE(settled());
    EXPECT_EQ(printer.count(), 0u);
    EXPECT_EQ(reports(c.id), std::vector<std::string>{c.report});
    // No status goes to the id found in the body, only to the id that was requested.
    EXPECT_TRUE(statuses(0).empty());
    EXPECT_TRUE(statuses(9).empty());
    EXPECT_FALSE(stored(c.id));
    stop();
  }
}

// The WS trigger runs on its own thread while the poll runs, so the two race for job 8; the loser
// logs a skip whose text depends on its trigger, so either text is accepted.
TEST_F(PipelineTest, WSAndPollForOneJobPrintOnce) {
  make();
  srv.AddJob(rawJob(8));
  printer.gate();
  log::Capture logs;
  std::thread ws([&] { pipe->handleWSPrintJob(8); });
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ws.join();
  ASSERT_TRUE(Eventually([&] { return printer.waiting() == 1; }));
  // The second trigger gives up without fetching.
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains("[DEBUG] Skipping duplicate job #8 (already in-flight or recently processed)") ||
           logs.Contains("[DEBUG] Skipping duplicate WS job #8 (already in-flight or recently processed)");
  }));
  printer.release();
  ASSERT_TRUE(waitReports(8, 1));
  ASSERT_TRUE(settled());
  EXPECT_EQ(printer.count(), 1u);
  // Only one fetch happened, so the losing trigger stopped before fetching.
  EXPECT_EQ(fetches(8), 1u);
}

// A finished job that is listed again 30 s later is skipped without a fetch; 90 s after completion
// it counts as new and is fetched and printed a second time.
TEST_F(PipelineTest, RecentlyCompletedJobIsSkippedForSixtySeconds) {
  make();
  srv.AddJob(rawJob(9));
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(9, 1));
  ASSERT_TRUE(settled());
  // The server lists it again (its list lags behind the report).
  srv.AddJob(rawJob(9));
  // 30 s is still inside the 60 s window.
  clock.Advance(30s);
  log::Capture logs;
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logs.Contains("[DEBUG] Skipping duplicate job #9 (already in-flight or recently processed)"));
  EXPECT_EQ(fetches(9), 1u);
  // 90 s after completion, with the outcome acknowledged, it is a new request.
  clock.Advance(60s);
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(9, 2));
  ASSERT_TRUE(settled());
  EXPECT_EQ(fetches(9), 2u);
  EXPECT_EQ(printer.countFor(9), 2u);
}

// The 60-second window counts time that has passed: setting the machine's
// clock forward must not let a job just printed be fetched and printed again,
// nor setting it back hold a job for longer.
TEST(JobTracker, RecentWindowIgnoresWallClockSteps) {
  // Each case steps the wall clock by an hour and then advances elapsed time by `after`; only
  // `after` decides the result: 30 s and 59 s stay blocked, while 60 s and 61 s pass, so the
  // window ends at exactly 60 s.
  struct {
    const char* name;
    Duration wallStep;
    Duration after;
    bool acquired;
  } cases[] = {
      {"forward, within the window", 1h, 30s, false},
      {"forward, at the window's end", 1h, 60s, true},
      {"back, within the window", -1h, 59s, false},
      {"back, past the window", -1h, 61s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    jobTrackerImpl t(clock);
    // The first acquire of an id succeeds; complete() starts its 60 s window.
    ASSERT_TRUE(t.tryAcquire(7));
    t.complete(7);
    clock.StepWall(c.wallStep);
    clock.Advance(c.after);
    EXPECT_EQ(t.tryAcquire(7), c.acquired);
  }
}

// When the status POST fails, the record stays with phase "done". After the window, the re-listed
// job has its stored outcome sent again instead of being fetched and printed, and then the record
// is removed.
TEST_F(PipelineTest, JobWhoseReportFailedIsNotPrintedAgainButReportedAgain) {
  make();
  srv.AddJob(rawJob(10));
  srv.Script("POST", "/client/jobs/10/status", Reply::JSON(500, "{}"));
  log::Capture logs;
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(10, 1));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logs.Contains("[WARN]  status report for job 10 failed (will retry): server returned 500: {}\n"))
      << logs.Text();
  ASSERT_TRUE(stored(10));
  EXPECT_EQ(stored(10)->Phase, "done");

  // Never told, the server lists the job again after the 60 s window.
  clock.Advance(90s);
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(10, 2));
  ASSERT_TRUE(settled());
  EXPECT_EQ(printer.countFor(10), 1u);
  EXPECT_EQ(fetches(10), 1u);
  // Both reports carry "done" with an empty error.
  EXPECT_EQ(reports(10), (std::vector<std::string>{"done|", "done|"}));
  EXPECT_FALSE(stored(10));
  EXPECT_TRUE(srv.PendingJobs().empty());
}

// There are ten print slots: with the printer gated, ten jobs block inside print and the eleventh
// waits in the queue without holding a task that waits for a slot.
TEST_F(PipelineTest, ElevenJobsShareTenSlots) {
  make();
  for (int64_t id = 101; id <= 111; ++id) srv.AddJob(rawJob(id));
  printer.gate();
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(Eventually([&] { return printer.waiting() == 10; }));
  // The eleventh has not even fetched: it waits in the queue for a slot.
  ASSERT_TRUE(Eventually([&] { return pipe->queuedJobs() == 1; }));
  EXPECT_EQ(pipe->slotWaiters(), 0u);
  size_t fetched = 0;
  for (int64_t id = 101; id <= 111; ++id) fetched += fetches(id);
  // A job is fetched only after it gets a slot, so only ten fetches have happened.
  EXPECT_EQ(fetched, 10u);
  EXPECT_EQ(printer.count(), 10u);
  printer.release();
  ASSERT_TRUE(Eventually([&] { return srv.PendingJobs().empty(); }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(pipe->slotWaiters(), 0u);
  EXPECT_EQ(printer.count(), 11u);
  for (int64_t id = 101; id <= 111; ++id) EXPECT_EQ(printer.countFor(id), 1u) << id;
}

// A backlog of listed jobs waits in a queue, not on a thread each: ten run,
// the rest wait without a task of their own, and all print once.
TEST_F(PipelineTest, BacklogWaitsInAQueueNotOnThreads) {
  make();
  for (int64_t id = 1001; id <= 1060; ++id) srv.AddJob(rawJob(id));
  printer.gate();
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(Eventually([&] { return printer.waiting() == 10; }));
  // Sixty listed minus ten running leaves 50 queued.
  EXPECT_EQ(pipe->queuedJobs(), 50u);
  EXPECT_EQ(pipe->slotWaiters(), 0u);
  EXPECT_LE(pipe->runningTasks(), 20u);  // ten runners and a few remote log lines
  // A second poll while they wait queues nothing twice.
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  EXPECT_EQ(pipe->queuedJobs(), 50u);
  printer.release();
  // The wait is longer than the default because sixty jobs run through ten slots.
  ASSERT_TRUE(Eventually([&] { return srv.PendingJobs().empty(); }, 60s));
  ASSERT_TRUE(settled());
  EXPECT_EQ(printer.count(), 60u);
  for (int64_t id = 1001; id <= 1060; ++id) EXPECT_EQ(printer.countFor(id), 1u) << id;
}

// A job gets at most three attempts, with waits of 2 s and then 4 s between them. Two failures
// then a success takes three attempts and reports done; three failures report an error carrying
// the last message; one failure then a success takes two attempts.
TEST_F(PipelineTest, FailedAttemptsAreRetriedAfterTwoAndFourSeconds) {
  struct Case {
    std::vector<printer::PrintOutcome> script;
    size_t attempts;
    std::string report;
    std::string lastJob;
  };
  const Case cases[] = {
      {{{false, "printer offline"}, {false, "paper out"}}, 3, "done|", "Label"},
      {{{false, "one"}, {false, "two"}, {false, "three"}}, 3, "error|three", "Label: three"},
      {{{false, "jam"}}, 2, "done|", "Label"},
  };
  int64_t id = 200;
  for (const auto& c : cases) {
    ++id;
    make();
    printer.script(c.script);
    srv.AddJob(rawJob(id));
    log::Capture logs;
    ASSERT_FALSE(pipe->pollJobs(cfg()));
    ASSERT_TRUE(Eventually([&] { return printer.countFor(id) == 1; }));
    // Each retry waits its full time on the clock, no less.
    const Duration waits[] = {2s, 4s};
    for (size_t done = 1; done < c.attempts; ++done) {
      // BlockUntil(1) returns once one timer is pending, that is, once the retry wait has started,
      // so the advance below cannot land before the wait exists.
      ASSERT_TRUE(clock.BlockUntil(1));
      // For the first retry this advances 1999 ms, which leaves one attempt counted; the final 1
      // ms wakes the wait.
      clock.Advance(waits[done - 1] - 1ms);
      // Still asleep: a wait that had ended would have left no timer behind
      // before the next attempt, and that attempt is counted before any new wait.
      EXPECT_EQ(clock.Pending(), 1u);
      EXPECT_EQ(printer.countFor(id), done);
      clock.Advance(1ms);
      ASSERT_TRUE(Eventually([&] { return printer.countFor(id) == done + 1; }));
    }
    ASSERT_TRUE(waitReports(id, 1));
    ASSERT_TRUE(settled());
    EXPECT_EQ(printer.countFor(id), c.attempts);
    EXPECT_EQ(reports(id), std::vector<std::string>{c.report});
    EXPECT_EQ(cli->GetStatus().LastJob, c.lastJob);
    // The first failure is logged as attempt 1 of 3 with its own message.
    EXPECT_TRUE(logs.Contains("[WARN]  Print attempt 1/3 failed: Label - " + c.script[0].message + "\n"))
        << logs.Text();
    stop();
  }
}

// A print killed at its time limit may have reached the spooler in part or
// whole: it is reported "uncertain" and never tried again, also after an
// ordinary failure has been retried.
TEST_F(PipelineTest, PrintCutOffAtItsLimitIsUncertainAndNotRetried) {
  // In the cases below, the third PrintOutcome field is set only on the cut-off outcome.
  const std::string cut = "print command failed: killed at the time limit of 5m0s, output: ";
  struct Case {
    std::vector<printer::PrintOutcome> script;
    size_t attempts;
  };
  // In the second case an ordinary failure is retried after 2 s, and the cut-off on the retry ends
  // the job after two attempts.
  const Case cases[] = {
      {{{false, cut, true}}, 1},
      {{{false, "printer offline", false}, {false, cut, true}}, 2},
  };
  int64_t id = 300;
  for (const auto& c : cases) {
    ++id;
    make();
    printer.script(c.script);
    srv.AddJob(rawJob(id));
    log::Capture logs;
    ASSERT_FALSE(pipe->pollJobs(cfg()));
    for (size_t done = 1; done < c.attempts; ++done) {
      ASSERT_TRUE(Eventually([&] { return printer.countFor(id) == done; }));
      ASSERT_TRUE(clock.BlockUntil(1));
      clock.Advance(2s);
    }
    ASSERT_TRUE(waitReports(id, 1));
    ASSERT_TRUE(settled());
    EXPECT_EQ(printer.countFor(id), c.attempts);
    EXPECT_EQ(reports(id), std::vector<std::string>{"uncertain|" + cut});
    EXPECT_EQ(clock.Pending(), 0u);  // no retry waits
    EXPECT_EQ(cli->GetStatus().LastJob, "Label: " + cut);
    EXPECT_TRUE(logs.Contains("[ERROR] Print cut off at its time limit, outcome unknown (not retried): Label - " + cut))
        << logs.Text();
    EXPECT_FALSE(stored(id));
    stop();
  }
}

// After three failures, the warning for attempt 3 carries the attempt number and the error in its
// remote context; for the final error line, only its level is checked.
TEST_F(PipelineTest, ThreeFailuresLogTheLastAttemptInTheContext) {
  make();
  printer.script({{false, "a"}, {false, "b"}, {false, "c"}});
  srv.AddJob(rawJob(300));
  log::Capture logs;
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  // Each 4 s advance passes the pending wait, whether it is 2 s or 4 s long.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(4s);
  }
  ASSERT_TRUE(waitReports(300, 1));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logs.Contains("[ERROR] Print failed after 3 attempts: Label - c\n")) << logs.Text();
  std::string lastWarn, failed;
  for (const auto& r : srv.RequestsTo("POST", "/client/log")) {
    if (r.body.find("Print attempt 3/3 failed") != std::string::npos) lastWarn = r.body;
    if (r.body.find("Print failed after") != std::string::npos) failed = r.body;
  }
  EXPECT_EQ(lastWarn,
            R"({"level":"warn","message":"Print attempt 3/3 failed: Label - c","context":{"attempt":3,)"
            R"("content_type":"raw_base64","error":"c","job_id":300,"printer":"Zebra","title":"Label","trigger":"poll"}})");
  EXPECT_NE(failed.find(R"("level":"error")"), std::string::npos) << failed;
  EXPECT_EQ(stored(300), std::nullopt);
}

// For a *_uri job, the content is a URL: the pipeline downloads it and prints the bytes
// base64-encoded, with the type mapped to the matching *_base64.
TEST_F(PipelineTest, URIContentIsDownloadedAndPrintedAsBase64) {
  make();
  // The explicit length of 7 keeps the embedded NUL byte, so the test shows binary bytes survive
  // the download.
  const std::string zpl = std::string("^XA\0\xff^XZ", 7);
  srv.Always("GET", "/files/label.zpl", Reply::Text(200, zpl));
  const std::string url = srv.URL() + "/files/label.zpl";
  struct Case {
    int64_t id;
    std::string type;
    std::string auth;
    std::optional<std::string> authHeader;
    std::string want;
  };
  // "RAW_URI" in upper case still maps to raw_base64. Basic credentials u and p become the
  // standard Basic header for "u:p". Auth that cannot be parsed logs a warning, and the download
  // goes ahead without a header.
  const Case cases[] = {
      {401, "RAW_URI", "", std::nullopt, "raw_base64"},
      {402, "pdf_uri", R"({"type":"basic","credentials":{"username":"u","password":"p"}})", "Basic dTpw",
       "pdf_base64"},
      {403, "zpl_uri", "{not json", std::nullopt, "zpl_base64"},
  };
  for (const auto& c : cases) {
    // Requests are cleared on each case, so the download count below is per case.
    srv.ClearRequests();
    srv.AddJob(FakeJob{c.id, "Doc", "Office", c.type, url, c.auth});
    log::Capture logs;
    ASSERT_FALSE(pipe->pollJobs(cfg()));
    ASSERT_TRUE(waitReports(c.id, 1)) << c.type;
    ASSERT_TRUE(settled());
    auto calls = printer.calls();
    ASSERT_EQ(calls.back().ID, c.id);
    EXPECT_EQ(calls.back().ContentType, c.want);
    EXPECT_EQ(calls.back().Content, base64::Encode(zpl));
    auto dl = srv.RequestsTo("GET", "/files/label.zpl");
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].Header("Authorization"), c.authHeader) << c.type;
    EXPECT_EQ(reports(c.id), std::vector<std::string>{"done|"});
    EXPECT_TRUE(logs.Contains("[INFO]  ⬇️ Downloading content from URL: " + url + "\n"));
    EXPECT_TRUE(logs.Contains("[INFO]  ✅ Downloaded 7 bytes, contentType → " + c.want + "\n"));
    EXPECT_EQ(logs.Contains("[WARN]  ⚠️ Failed to parse authentication: "), c.auth == "{not json") << logs.Text();
  }
}

// A 404 on download gives an error report that wraps the download message, marks LastJob with ❌,
// prints nothing and leaves no record.
TEST_F(PipelineTest, FailedDownloadReportsAnErrorAndPrintsNothing) {
  make();
  srv.AddJob(FakeJob{410, "Doc", "Office", "pdf_uri", srv.URL() + "/files/gone.pdf", ""});
  log::Capture logs;
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(410, 1));
  ASSERT_TRUE(settled());
  EXPECT_EQ(printer.count(), 0u);
  EXPECT_EQ(reports(410),
            std::vector<std::string>{"error|content/download error: download failed: server returned 404"});
  EXPECT_EQ(cli->GetStatus().LastJob, "❌ Doc: download failed: server returned 404");
  EXPECT_TRUE(logs.Contains("[ERROR] ❌ Failed to download content: server returned 404\n")) << logs.Text();
  EXPECT_FALSE(stored(410));
}

// A 200 or a 404 reply removes the record; a 500, or a reply slower than the client's time-out,
// keeps it with phase "done" for a later retry.
TEST_F(PipelineTest, StatusReportOutcomesAndTheRecord) {
  struct Case {
    const char* name;
    Reply reply;
    bool kept;
  };
  Reply slow = Reply::JSON(200, "{}");
  slow.delay = 5s;  // past the test client's time-out
  const Case cases[] = {
      {"acknowledged", Reply::JSON(200, "{\"success\":true}"), false},
      {"gone", Reply::JSON(404, "{\"error\":\"job not found\"}"), false},
      {"server error", Reply::JSON(500, "{}"), true},
      {"time-out", slow, true},
  };
  int64_t id = 500;
  for (const auto& c : cases) {
    // The second argument sets the 300 ms time-out that the 5 s delay goes past.
    make(std::nullopt, 300ms);
    ++id;
    srv.Script("POST", "/client/jobs/" + std::to_string(id) + "/status", c.reply);
    // reportResult runs on the calling thread, so the record can be checked as soon as it returns.
    pipe->reportResult(id, "done", "", cfg());
    auto rec = stored(id);
    EXPECT_EQ(rec.has_value(), c.kept) << c.name;
    if (rec) {
      EXPECT_EQ(rec->Phase, "done") << c.name;
    }
    stop();
  }
  // Any other status is recorded as "error" with its message.
  make();
  srv.Script("POST", "/client/jobs/600/status", Reply::JSON(502, ""));
  // The server still receives "failed" unchanged; only the stored phase becomes "error".
  pipe->reportResult(600, "failed", "why", cfg());
  ASSERT_TRUE(stored(600));
  EXPECT_EQ(stored(600)->Phase, "error");
  EXPECT_EQ(stored(600)->ErrorMsg, "why");
  EXPECT_EQ(reports(600), std::vector<std::string>{"failed|why"});
}

// Ids of zero or below are refused before any task starts or any request is sent.
TEST_F(PipelineTest, InvalidWSJobIdIsLoggedAndDropped) {
  make();
  log::Capture logs;
  pipe->handleWSPrintJob(0);
  pipe->handleWSPrintJob(-4);
  EXPECT_TRUE(logs.Contains("[WARN]  WS print_job with invalid job_id: 0\n"));
  EXPECT_TRUE(logs.Contains("[WARN]  WS print_job with invalid job_id: -4\n"));
  EXPECT_EQ(pipe->runningTasks(), 0u);
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(PipelineTest, WSJobIsAnnouncedFetchedAndPrinted) {
  make();
  srv.AddJob(rawJob(700));
  log::Capture logs;
  pipe->handleWSPrintJob(700);
  ASSERT_TRUE(waitReports(700, 1));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logs.Contains("[INFO]  WS: print_job notification for job #700\n"));
  EXPECT_TRUE(logs.Contains("[INFO]  Job received (ws): Label → Zebra\n"));
  // A job the server no longer has: the WS trigger's own text, no report.
  pipe->handleWSPrintJob(701);
  ASSERT_TRUE(Eventually([&] { return logs.Contains("[ERROR] Failed to fetch job 701 content: server returned 404"); }));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(statuses(701).empty());
}

TEST_F(PipelineTest, RemoteLogLinesNeverWaitForASlot) {
  make();
  // Five remote lines hang at the server, holding every log slot.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> arrived{0};
  srv.Handle("POST", "/client/log", [&](const RecordedRequest&) {
    ++arrived;
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open; });
    return Reply::JSON(200, "{}");
  });
  std::vector<std::thread> senders;
  // Each sender blocks inside the handler until the gate opens, so all five log slots stay busy.
  for (int i = 0; i < 5; ++i) senders.emplace_back([&] { cli->sendLog("info", "hold", {}, cfg()); });
  ASSERT_TRUE(Eventually([&] { return arrived == 5; }));

  // The job's lines are written locally and dropped for the server; the job
  // does not wait.
  srv.AddJob(rawJob(800));
  log::Capture logs;
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(800, 1));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logs.Contains("[INFO]  Job received (poll): Label → Zebra\n"));
  EXPECT_TRUE(logs.Contains("[INFO]  Print completed: Label → Zebra\n"));
  // The count is still 5: the job's lines were dropped, not queued behind the busy slots.
  EXPECT_EQ(srv.RequestsTo("POST", "/client/log").size(), 5u);
  {
    std::lock_guard lk(m);
    open = true;
  }
  cv.notify_all();
  for (auto& t : senders) t.join();
}

// With the account disabled, no remote log line is sent, while local logging goes on.
TEST_F(PipelineTest, DisabledAccountKeepsJobLinesLocal) {
  make();
  cli->account().setAccountDisabled(true);
  srv.AddJob(rawJob(810));
  log::Capture logs;
  ASSERT_FALSE(pipe->pollJobs(cfg()));
  ASSERT_TRUE(waitReports(810, 1));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logs.Contains("[INFO]  Print completed: Label → Zebra\n"));
  EXPECT_TRUE(srv.RequestsTo("POST", "/client/log").empty());
}

}  // namespace
}  // namespace zenu::jobs
