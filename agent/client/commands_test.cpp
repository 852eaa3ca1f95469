/*
 * Tests the remote commands against a fake cloud server and fake command-line tools. The fixture
 * points the config at the fake server and builds a client. lastReport reads back the last
 * command-result request the server recorded. The command cases run each command against the CUPS
 * and Windows spoolers, check both log lines and the reported outcome, and afterwards check the
 * exact command lines the tools received. The speed-test cases check the rate arithmetic, a
 * loopback download, error statuses and a manual clock whose wall time jumps. The print-queue
 * cases check parsing of the spooler's JSON and of lpstat output.
 */
#include "agent/client/commands.h"

#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "base/file.h"
#include "base/json_value.h"
#include "base/log.h"
#include "testing/eventually.h"
#include "testing/fake_tools.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/tempdir.h"

namespace zenu::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeCloud;
using testing::FakeTools;
using testing::Reply;

class CommandsTest : public ::testing::Test {
 protected:
  // Each test gets its own config directory. The client's repository talks to srv with default
  // HTTP options.
  void SetUp() override {
    ASSERT_FALSE(config::InitAt(dir.path()));
    ASSERT_FALSE(config::Update([&](config::Config& c) {
      c.ServerURL = srv.URL();
      c.APIKey = "zp_key";
    }));
    Options o;
    o.repo = NewHTTPServerRepository(http::Client());
    o.hostname = "test-host";
    client = New(std::move(o));
  }

  // The last reported outcome: id, status, result.
  std::tuple<uint64_t, std::string, std::string> lastReport() {
    // Returns placeholder tuples instead of failing, so a missing or unparsable report shows up in
    // the tuple comparison.
    auto reqs = srv.RequestsTo("POST", "/client/command-result");
    if (reqs.empty()) return {0, "<none>", ""};
    auto v = json::Parse(reqs.back().body);
    if (!v) return {0, "<bad body>", reqs.back().body};
    uint64_t id = 0;
    std::string status, result;
    (void)json::Field(*v, "command_id", id);
    // Accepts the id under either "command_id" or "id"; a value of 0 counts as absent.
    if (id == 0) (void)json::Field(*v, "id", id);
    (void)json::Field(*v, "status", status);
    (void)json::Field(*v, "result", result);
    return {id, status, result};
  }

  testing::TempDir dir;
  FakeCloud srv;
  log::Capture logs;
  std::unique_ptr<Client> client;
};

TEST_F(CommandsTest, EachCommandIsRunLoggedAndReported) {
  // These programs are replaced by fakes that record their argv and replay the stdout, stderr and
  // exit codes set on them.
  FakeTools tools({"cancel", "lpstat", "wmic", "cmd", "powershell"});
  testing::TempDir root;
  const auto spool = root.path() / "System32" / "spool" / "PRINTERS";
  ASSERT_FALSE(fs::MkdirAll(spool));
  ::setenv("SystemRoot", root.path().c_str(), 1);
  printer::CupsSpooler cups;
  printer::WindowsSpooler windows;

  struct Case {
    std::string name;
    std::string command;
    printer::Spooler* spooler;
    std::function<void()> arrange;
    std::string status;
    std::string result;
  };
  // Cases run in order and share the spool folder: the file written in "wmic fails, spool files
  // stay" is removed by the next case, which then expects the delete fallback to succeed.
  std::vector<Case> cases = {
      {"cups clear", "clear_queue", &cups, [&] { tools.setStdout("cancel", " \n"); }, "done", "Queue cleared: "},
      {"cups clear fails", "clear_queue", &cups,
       [&] {
         tools.setExits("cancel", {1});
         tools.setStdout("cancel", "");
         tools.setStderr("cancel", "cancel: no such queue\n");
       },
       "error", "Queue clear failed: exit status 1: cancel: no such queue"},
      {"cups restart", "restart_spooler", &cups, [] {}, "error", "Restart failed: not supported on this platform"},
      {"wmic clears", "clear_queue", &windows,
       [&] { tools.setStdout("wmic", "\r\nMethod execution successful.\r\n"); }, "done",
       "Queue cleared: Method execution successful."},
      {"wmic fails, spool files stay", "clear_queue", &windows,
       [&] {
         tools.setExits("wmic", {1});
         ASSERT_FALSE(fs::WriteFile(spool / "00012.SPL", "job"));
       },
       "error", "Queue clear failed: 1 spool files remain"},
      {"wmic fails, spool folder empty", "clear_queue", &windows,
       [&] {
         tools.setExits("wmic", {1});
         std::filesystem::remove(spool / "00012.SPL");
       },
       "done", "Queue cleared via file delete"},
      {"spooler restarted", "restart_spooler", &windows, [] {}, "done", "Spooler restarted successfully"},
      {"restart refused", "restart_spooler", &windows,
       [&] {
         tools.setExits("powershell", {1});
         tools.setStdout("powershell", "  Access is denied.\r\n");
       },
       "error", "Restart failed: Access is denied."},
      {"names are exact", "Speed_Test", &cups, [] {}, "error", "Unknown command: Speed_Test"},
      {"no update handler", "force_update", &cups, [] {}, "error", "No update handler registered"},
  };
  // Ids start at 101 and differ per case, so each report can be matched to its own run.
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    logs.Clear();
    ++id;
    // executeCommand runs on this thread, so its report has already been sent when it returns.
    executeCommand(*client, {id, c.command}, config::Get(), {.spooler = c.spooler});
    EXPECT_EQ(lastReport(), std::make_tuple(id, c.status, c.result));
    EXPECT_TRUE(logs.Contains(fmt::format("📡 Executing remote command: {} (id={})\n", c.command, id))) << logs.Text();
    EXPECT_TRUE(logs.Contains(fmt::format("📡 Command {} result: {} — {}\n", c.command, c.status, c.result)))
        << logs.Text();
  }
  ::unsetenv("SystemRoot");

  // The fixed command lines, hidden: no outside value in them but the spool folder.
  EXPECT_EQ(tools.argv("cancel", 1), (std::vector<std::string>{"cancel", "-a"}));
  // The WQL filter "name like '%'" matches every printer, so all queues are cancelled.
  EXPECT_EQ(tools.argv("wmic", 1),
            (std::vector<std::string>{"wmic", "printer", "where", "name like '%'", "call", "CancelAllJobs"}));
  // The fallback deletes every file in the spool folder under the temp SystemRoot.
  EXPECT_EQ(tools.argv("cmd", 1),
            (std::vector<std::string>{"cmd", "/c", "del", "/Q", "/F", (spool / "*").string()}));
  EXPECT_EQ(tools.argv("powershell", 1),
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                      "-Command", "Restart-Service -Name Spooler -Force -ErrorAction Stop"}));
}

TEST_F(CommandsTest, ForceUpdateRunsTheCallbackAndAFailedReportIsLogged) {
  std::atomic<int> updates{0};
  client->SetForceUpdateCallback([&] { ++updates; });
  srv.Script("POST", "/client/command-result", Reply::JSON(500, "{}"));
  // executeCommands returns at once, so the test waits for both reports and for the callback. The
  // scripted 500 makes the report fail, and that failure is logged.
  executeCommands(*client, {{7, "force_update"}, {8, "nope"}}, config::Get());
  ASSERT_TRUE(Eventually([&] { return srv.RequestsTo("POST", "/client/command-result").size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return updates == 1; }));
  // Waits for every task to end before the log is checked and the fixture is torn down.
  client->tasks().Wait();
  EXPECT_TRUE(logs.Contains("📡 Command force_update result: done — Update triggered\n")) << logs.Text();
  EXPECT_TRUE(logs.Contains("❌ Failed to report command result: ")) << logs.Text();
}

TEST_F(CommandsTest, SpeedTest) {
  struct Case {
    uint64_t bytes;
    double seconds;
    printer::CommandOutcome want;
  };
  // Each case is checked against 8 × MB / seconds. For 1,250,000 bytes in 0.5 s that is 8 × 1.25 /
  // 0.5 = 20.0 Mbps, and the size prints as 1.2 MB under {:.1f}.
  for (const auto& c : std::vector<Case>{
           {5000000, 2, {"done", "20.0 Mbps (5.0 MB in 2.0s)"}},
           {5000000, 0, {"error", "Test too fast to measure"}},
           {1250000, 0.5, {"done", "20.0 Mbps (1.2 MB in 0.5s)"}},
       }) {
    EXPECT_EQ(speedTestOutcome(c.bytes, c.seconds), c.want);
  }

  // Over loopback: the whole body is counted; an error page is no result.
  Reply body = Reply::Text(200, "");
  // The fake server streams this many bytes, so the whole 5,000,000-byte body is counted.
  body.streamBytes = 5000000;
  srv.Always("GET", "/__down", body);
  auto got = execSpeedTest({.speedTestURL = srv.URL() + "/__down?bytes=5000000"});
  EXPECT_EQ(got.status, "done");
  EXPECT_NE(got.result.find(" Mbps (5.0 MB in "), std::string::npos) << got.result;
  EXPECT_EQ(srv.RequestsTo("GET", "/__down").back().query, "bytes=5000000");

  // A non-200 reply fails the test even though a body arrives.
  srv.Script("GET", "/__down", Reply::Text(503, "busy"));
  EXPECT_EQ(execSpeedTest({.speedTestURL = srv.URL() + "/__down?bytes=5000000"}),
            (printer::CommandOutcome{"error", "Download failed: server returned 503"}));
  // Nothing answers on port 1, so the error comes from the HTTP client rather than from a status.
  got = execSpeedTest({.speedTestURL = "http://127.0.0.1:1/__down?bytes=5000000"});
  EXPECT_EQ(got.status, "error");
  EXPECT_TRUE(got.result.starts_with("Download failed: ")) << got.result;
}

// The download's time is what passed, whatever the machine's clock did
// meanwhile: a step back gave a negative rate reported as done.
TEST_F(CommandsTest, SpeedTestTimesTheDownloadOnTheSteadyClock) {
  // The wall clock steps back, stays or steps forward while the handler advances time 2 s. Every
  // case must still give 20.0 Mbps over 2.0 s.
  for (Duration step : {Duration(-1h), Duration(0), Duration(1h)}) {
    SCOPED_TRACE(DurationString(step));
    ManualClock clock;
    srv.Handle("GET", "/__steady", [&](const testing::RecordedRequest&) {
      clock.StepWall(step);
      clock.Advance(2s);
      Reply r = Reply::Text(200, "");
      r.streamBytes = 5000000;
      return r;
    });
    auto got = execSpeedTest({.speedTestURL = srv.URL() + "/__steady", .clock = &clock});
    EXPECT_EQ(got.status, "done");
    EXPECT_EQ(got.result, "20.0 Mbps (5.0 MB in 2.0s)");
  }
}

// The parser takes an array or a single object. Numbers become integer strings (12.5 gives 12,
// 12.51 gives 13). Objects become compact JSON with sorted keys and '<' escaped, and nulls become
// empty. Input that is not objects yields nullopt.
TEST(PrintQueue, SnapshotParser) {
  using printer::PrintQueueItem;
  struct Case {
    std::string name;
    std::string out;
    std::optional<std::vector<PrintQueueItem>> want;
  };
  std::vector<Case> cases = {
      {"array", R"([{"Id":3,"DocumentName":"a.pdf","PrinterName":"Zebra","JobStatus":"Printing","Size":1024,"UserName":"amy"},{"Id":4}])",
       std::vector<PrintQueueItem>{{"3", "a.pdf", "Zebra", "Printing", "1024", "amy"}, {"4", "", "", "", "", ""}}},
      {"single object", R"( {"Id":12,"DocumentName":"b","PrinterName":"P","JobStatus":"","Size":5,"UserName":null} )",
       std::vector<PrintQueueItem>{{"12", "b", "P", "", "5", ""}}},
      {"whole float", R"({"Id":12.0,"Size":1e20})", std::vector<PrintQueueItem>{{"12", "", "", "", "100000000000000000000", ""}}},
      {"fraction rounds", R"({"Id":12.5,"Size":12.51})", std::vector<PrintQueueItem>{{"12", "", "", "", "13", ""}}},
      {"a bool and an object", R"({"Id":1,"JobStatus":true,"DocumentName":{"b":1,"a":"<"}})",
       std::vector<PrintQueueItem>{{"1", R"({"a":"\u003c","b":1})", "", "true", "", ""}}},
      {"a null entry", R"([null,{"Id":2}])",
       std::vector<PrintQueueItem>{{"", "", "", "", "", ""}, {"2", "", "", "", "", ""}}},
      {"an array of numbers", "[1,2]", std::nullopt},
      {"blank", " \r\n", std::nullopt},
      {"garbage", "Get-Printer : not recognised", std::nullopt},
      {"a number", "42", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printer::parsePrintQueueJSON(c.out), c.want);
  }
}

TEST(PrintQueue, CollectFromTheSpooler) {
  FakeTools tools({"powershell", "lpstat"});
  printer::WindowsSpooler windows;
  printer::CupsSpooler cups;
  tools.setStdout("powershell", R"({"Id":12,"DocumentName":"Label","PrinterName":"Zebra","JobStatus":"Spooling","Size":2048,"UserName":"amy"})");
  // The Windows fields are renamed to id, document, printer, status, size and owner, and every
  // value is a string.
  EXPECT_EQ(collectPrintQueue(windows),
            R"([{"id":"12","document":"Label","printer":"Zebra","status":"Spooling","size":"2048","owner":"amy"}])");
  EXPECT_EQ(tools.argv("powershell", 1).back(), printer::kPrintQueueScript);
  tools.setStdout("powershell", "");
  EXPECT_EQ(collectPrintQueue(windows), "[]");
  tools.setStdout("powershell", "[]");
  EXPECT_EQ(collectPrintQueue(windows), "[]");
  // A non-zero exit gives "[]" even when the output is valid.
  tools.setExits("powershell", {1});
  tools.setStdout("powershell", R"({"Id":1})");
  EXPECT_EQ(collectPrintQueue(windows), "[]");

  // Each lpstat job token is split at its last hyphen, so "Office-Laser-17" gives printer
  // "Office-Laser" and id "17". The line "not a job" yields no entry.
  tools.setStdout("lpstat", "Office-Laser-17  amy  4096  Mon 14 Dec 2026 10:00:00\nnot a job\nZebra-3 bob 12 Mon\n");
  EXPECT_EQ(collectPrintQueue(cups),
            R"([{"id":"17","document":"","printer":"Office-Laser","status":"","size":"4096","owner":"amy"},)"
            R"({"id":"3","document":"","printer":"Zebra","status":"","size":"12","owner":"bob"}])");
  EXPECT_EQ(tools.argv("lpstat", 1), (std::vector<std::string>{"lpstat", "-o"}));
}

}  // namespace
}  // namespace zenu::client
