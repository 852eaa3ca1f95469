// The program as a whole: started as a child with HOME in a temporary folder.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <iostream>
#include <signal.h>

#include "base/base64.h"
#include "base/json_value.h"

#include "base/file.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/fake_tools.h"
#include "testing/free_port.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/proxy/connect_proxy.h"
#include "testing/private_cups.h"
#include "testing/raw_ws.h"
#include "testing/serial_pty/pty_pair.h"
#include "testing/tempdir.h"
#include "testing/wstest/wsclient.h"

namespace zenu {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A loopback port free a moment ago.
int freePort() {
  const int port = testing::FreePort();
  EXPECT_NE(port, 0);
  return port;
}

// The program never takes the real single-instance port in tests (0: any free
// one) nor the console's 19999 (programs under test run side by side), and
// "opens the browser" with a fake xdg-open that records the address in
// <home>/opened.
std::map<std::string, std::string> envFor(const testing::TempDir& home, int instancePort = 0) {
  const stdfs::path bin = home.path() / "bin";
  if (!stdfs::exists(bin / "xdg-open")) {
    EXPECT_FALSE(fs::MkdirAll(bin));
    EXPECT_FALSE(fs::WriteFile(bin / "xdg-open",
                               "#!/bin/sh\necho \"$1\" >> '" + (home.path() / "opened").string() + "'\n",
                               0755));
  }
  const char* path = std::getenv("PATH");
  return {{"HOME", home.path().string()},
          {"TZ", "America/New_York"},
          {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
          {"ZENUPRINT_INSTANCE_PORT", std::to_string(instancePort)},
          {"ZENUPRINT_CONSOLE_PORT", std::to_string(freePort())},
          {"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

TEST(Program, BadConfigurationEndsWithCodeOne) {
  testing::TempDir home;
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json", "{not json"));
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Stderr().find("[ERROR] Failed to initialize config: "), std::string::npos);
  EXPECT_FALSE(stdfs::exists(home.path() / ".zenuprint" / "logs" / "zenuprint.log"));
}

TEST(Program, StartWritesGMT7LinesToTheLogFile) {
  testing::TempDir home;
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForStderr("log file: ", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForStderr("Shutdown signal received", 20s)) << p.Stderr();
  p.Signal(SIGKILL);
  p.Wait(20s);

  auto log = fs::ReadFile(home.path() / ".zenuprint" / "logs" / "zenuprint.log");
  ASSERT_TRUE(log) << log.error();
  // The first line reaches standard error only; every stored line starts with
  // 19 characters of time and one blank.
  EXPECT_EQ(log->find("ZenuPrint Client starting..."), std::string::npos);
  EXPECT_NE(p.Stderr().find("[INFO]  ZenuPrint Client starting..."), std::string::npos);
  // (The scale's own lines carry no level, and its scan may warn.)
  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*$)");
  size_t start = 0;
  int lines = 0;
  while (start < log->size()) {
    size_t nl = log->find('\n', start);
    std::string line = log->substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    start = nl + 1;
    ++lines;
  }
  EXPECT_GE(lines, 2);
  EXPECT_NE(log->find("[INFO]  ZenuPrint Client v3.3.0 — log file: " +
                      (home.path() / ".zenuprint" / "logs" / "zenuprint.log").string()),
            std::string::npos);
}

TEST(Program, UnmakeableLogFolderIsWarnedAndTheProgramRunsOn) {
  testing::TempDir home;
  const stdfs::path logs = home.path() / ".zenuprint" / "logs";
  ASSERT_FALSE(fs::MkdirAll(logs.parent_path()));
  ASSERT_FALSE(fs::WriteFile(logs, "a file where the folder belongs"));
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForStderr("System tray ready", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForStderr("Shutdown signal received", 20s)) << p.Stderr();
  p.Signal(SIGKILL);
  p.Wait(20s);
  // The reason is the C library's wording.
  const std::string line = "[WARN] applog: could not create log dir " + logs.string() + ": mkdir " + logs.string() +
                           ": " + std::strerror(ENOTDIR) + "\n";
  EXPECT_NE(p.Stderr().find(line), std::string::npos) << p.Stderr();
  EXPECT_EQ(*fs::ReadFile(logs), "a file where the folder belongs");
}

TEST(Program, StampIsGMT7WhateverTheZone) {
  // The stamp must be seven hours ahead of UTC, not the child's New York time.
  testing::TempDir home;
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.WaitForStderr("log file: ", 20s));
  p.Signal(SIGKILL);
  p.Wait(20s);
  std::string err = p.Stderr();
  ASSERT_GE(err.size(), 19u);
  std::tm tm{};
  ASSERT_NE(strptime(err.substr(0, 19).c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr);
  time_t stamped = timegm(&tm) - 7 * 3600;
  EXPECT_LT(std::abs(static_cast<long>(stamped - time(nullptr))), 60L);
}

// The first start, on a port of its own. Another process may take the port
// between freePort and the child's bind; the child then hands over to that
// stranger and ends instead of coming up, and the start is tried again on
// another port. Once up, the child holds the port for the second start.
struct FirstStart {
  std::unique_ptr<testing::TempDir> home;
  std::map<std::string, std::string> env;
  std::unique_ptr<testing::ChildProcess> child;
};

FirstStart startOnOwnPort(const std::string& ready) {
  FirstStart s;
  for (int attempt = 0; attempt < 5; attempt++) {
    s.child.reset();
    s.home = std::make_unique<testing::TempDir>();
    s.env = envFor(*s.home, freePort());
    s.child = std::make_unique<testing::ChildProcess>(std::vector<std::string>{ZENUPRINT_BIN}, s.env);
    testing::Eventually(
        [&] { return s.child->Stderr().find(ready) != std::string::npos || s.child->Wait(0ms).has_value(); },
        20s);
    if (!s.child->Wait(0ms).has_value()) break;  // up (or stuck: the caller's checks tell)
  }
  return s;
}

std::vector<std::string> openedURLs(const testing::TempDir& home) {
  std::vector<std::string> out;
  auto text = fs::ReadFile(home.path() / "opened");
  if (!text) return out;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text->substr(start, nl - start));
  }
  return out;
}

// Makes this test process the reaper of its orphaned descendants: an opener
// the program starts detached comes back to us when it ends, instead of to
// init.
void adoptOrphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno); }

// Once the program has ended: waits until every detached descendant has ended
// too, so that what they recorded is complete. (The program's detached start
// returns only after the opener has begun, so none can start later.)
bool reapOrphans() {
  return testing::Eventually([] {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
    }
    return r < 0 && errno == ECHILD;
  });
}

bool waitForURLs(const testing::TempDir& home, size_t n) {
  for (int i = 0; i < 2000 && openedURLs(home).size() < n; i++) std::this_thread::sleep_for(10ms);
  return openedURLs(home).size() >= n;
}

TEST(Program, SecondStartHandsOverAndHangUpShutsDown) {
  FirstStart started = startOnOwnPort("System tray ready — web UI at http://localhost:");
  const testing::TempDir& home = *started.home;
  const auto& env = started.env;
  testing::ChildProcess& first = *started.child;
  const std::string dashboard = "http://localhost:" + env.at("ZENUPRINT_CONSOLE_PORT");
  ASSERT_TRUE(first.WaitForStderr("System tray ready — web UI at " + dashboard + "\n", 1s)) << first.Stderr();
  const stdfs::path lockFile = home.path() / ".zenuprint" / "zenuprint.lock";
  EXPECT_EQ(*fs::ReadFile(lockFile), std::to_string(first.Pid()));
  // First run (no API key): start-on-login is switched on and the dashboard opens.
  EXPECT_NE(first.Stderr().find("[INFO]  Auto-start enabled for first run"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(home.path() / ".config" / "autostart" / "WendroClient.desktop"));
  ASSERT_TRUE(waitForURLs(home, 1));

  testing::ChildProcess second({ZENUPRINT_BIN}, env);
  EXPECT_EQ(second.Wait(20s), 0);
  EXPECT_EQ(second.Stderr().find("log file:"), std::string::npos) << second.Stderr();
  ASSERT_TRUE(waitForURLs(home, 2));
  EXPECT_EQ(openedURLs(home),
            (std::vector<std::string>{dashboard, dashboard}));

  // SIGHUP ends the session: the ordered shutdown, the lock released, code 0.
  first.Signal(SIGHUP);
  EXPECT_EQ(first.Wait(20s), 0);
  const std::string err = first.Stderr();
  const size_t exiting = err.find("[INFO]  System tray exiting");
  ASSERT_NE(exiting, std::string::npos) << err;
  EXPECT_NE(err.find("[INFO]  ZenuPrint Client stopped", exiting), std::string::npos) << err;
  EXPECT_FALSE(stdfs::exists(lockFile));
  auto log = fs::ReadFile(home.path() / ".zenuprint" / "logs" / "zenuprint.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("[INFO]  ZenuPrint Client stopped"), std::string::npos);
}

TEST(Program, ConfiguredStartNeitherEnablesAutoStartNorOpensTheDashboard) {
  testing::TempDir home;
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json", R"({"api_key": "k-123"})"));
  adoptOrphans();
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.WaitForStderr("System tray ready", 20s)) << p.Stderr();
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_EQ(p.Stderr().find("Auto-start"), std::string::npos) << p.Stderr();
  EXPECT_FALSE(stdfs::exists(home.path() / ".config" / "autostart" / "WendroClient.desktop"));
  ASSERT_TRUE(reapOrphans()) << "a process the program started is still running";
  EXPECT_EQ(openedURLs(home), std::vector<std::string>{});
}

TEST(Program, FirstRunRunsOnWhenAutoStartCannotBeEnabled) {
  testing::TempDir home;
  auto env = envFor(home);
  ASSERT_FALSE(fs::WriteFile(home.path() / "not-a-folder", "x"));
  env["XDG_CONFIG_HOME"] = (home.path() / "not-a-folder").string();
  testing::ChildProcess p({ZENUPRINT_BIN}, env);
  ASSERT_TRUE(p.WaitForStderr("System tray ready", 20s)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("[WARN]  Failed to enable auto-start: failed to open registry key: mkdir "),
            std::string::npos)
      << p.Stderr();
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
}

TEST(Program, ConnectsToTheCloudAndSyncsItsPrinters) {
  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  cloud.SetCompanyName("Program Co");
  testing::FakeTools tools({"lpstat"});
  tools.setStdout("lpstat", "Label\nOffice\nsystem default destination: Office\n");
  testing::TempDir home;
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json",
                             "{\"server_url\": \"" + cloud.URL() + "\", \"api_key\": \"zp_program_key\"}"));
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForStderr("Printer list synced with server", 20s)) << p.Stderr();
  p.Signal(SIGKILL);
  p.Wait(20s);

  EXPECT_NE(p.Stderr().find("[INFO]  Connected to server — company: Program Co (computerID: 1)"), std::string::npos);
  auto init = cloud.RequestsTo("POST", "/client/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NE(init[0].body.find("\"version\":\"3.3.0\""), std::string::npos) << init[0].body;
  auto sync = cloud.RequestsTo("POST", "/client/printers/sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].body,
            R"({"computer_id":1,"printers":[{"name":"Label","default":false,"capabilities":{}},)"
            R"({"name":"Office","default":true,"capabilities":{}}]})");
}

// The server offers 9.9.9 and, once the agent has checked the version, asks
// for it at init. Here no signature can be trusted: the forced update fails
// with the verifier's reason, nothing is left beside the executable and the
// agent runs on.
TEST(Program, ForcedUpdateWithoutATrustedSignatureLeavesNothingAndRunsOn) {
  testing::TempDir home;
  // The program runs from a folder of its own, so the update's files land there.
  const stdfs::path exeDir = home.path() / "Zenu Print";
  ASSERT_FALSE(fs::MkdirAll(exeDir));
  const stdfs::path exe = exeDir / "zenuprint";
  std::error_code ec;
  stdfs::create_hard_link(ZENUPRINT_BIN, exe, ec);
  if (ec) {
    ASSERT_TRUE(stdfs::copy_file(ZENUPRINT_BIN, exe, ec)) << ec.message();
  }

  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  cloud.SetVersion({"9.9.9", "", "/downloads/ZenuPrint-9.9.9.exe"});
  testing::Reply download;
  download.streamBytes = 1u << 20;
  cloud.Always("GET", "/downloads/ZenuPrint-9.9.9.exe", download);
  // The first init is refused, so the one that forces the update comes after
  // the agent has taken in the version check's answer.
  std::atomic<int> inits{0};
  cloud.Handle("POST", "/client/init", [&](const testing::RecordedRequest&) {
    if (inits++ == 0 || cloud.RequestsTo("GET", "/client/version").empty()) {
      return testing::Reply::JSON(503, R"({"error":"starting"})");
    }
    return testing::Reply::JSON(200, R"({"status":"ok","computerId":7,"companyName":"Update Co",)"
                                     R"("forceUpdate":true,"latestVersion":"9.9.9","scaleListening":false,)"
                                     R"("commands":[],"printerIds":{}})");
  });
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json",
                             "{\"server_url\": \"" + cloud.URL() + "\", \"api_key\": \"zp_program_key\"}"));

  testing::ChildProcess p({exe.string()}, envFor(home));
  ASSERT_TRUE(p.WaitForStderr(
      "[ERROR] Failed to apply forced update: update signature cannot be verified on this platform", 30s))
      << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("Printer list synced with server", 20s)) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("⬆️ Server requested force update!"), std::string::npos);
  EXPECT_NE(err.find("[WARN]  Server requested force update — applying now"), std::string::npos);
  EXPECT_EQ(cloud.RequestsTo("GET", "/downloads/ZenuPrint-9.9.9.exe").size(), 1u);
  for (const auto& r : cloud.RequestsTo("GET", "/client/version")) {
    EXPECT_FALSE(r.Header("Authorization").has_value());
  }
  std::vector<std::string> files;
  for (const auto& e : stdfs::directory_iterator(exeDir)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"zenuprint"});

  // Still running: the end of the session brings the ordered shutdown.
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_NE(p.Stderr().find("[INFO]  System tray exiting"), std::string::npos) << p.Stderr();
}

// The real `lp` on PATH, before any stand-in.
std::string realLp() {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= rest.size();) {
    size_t colon = rest.find(':', start);
    stdfs::path cand = stdfs::path(rest.substr(start, colon - start)) / "lp";
    if (::access(cand.c_str(), X_OK) == 0) return cand.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// The status reports of one job as "status|error".
std::vector<std::string> reportsOf(const testing::FakeCloud& cloud, int64_t id) {
  std::vector<std::string> out;
  for (const auto& r : cloud.RequestsTo("POST", "/client/jobs/" + std::to_string(id) + "/status")) {
    auto v = json::Parse(r.body);
    out.push_back(v ? v->value("status", "?") + "|" + v->value("error", "?") : "?");
  }
  return out;
}

std::vector<std::string> queueFiles(const stdfs::path& queue) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(queue, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Jobs posted on the cloud and left "received" by an earlier run are fetched
// at start-up, printed into a real CUPS queue and reported; the agent is
// killed while one job prints and another downloads; the next start reports
// the first "uncertain" without printing it again and prints the second once.
// (The start-up reconcile brings the jobs in at once; the poll path is tested
// against a running client with an injected clock in the job tests.)
TEST(Program, PrintsPostedJobsAndNeverTwiceAcrossAKill) {
  testing::PrivateCups cups;
  ZENU_REQUIRE_PRIVATE_CUPS(cups);
  testing::SocketPrinter label;
  ASSERT_GT(label.port(), 0);
  ASSERT_TRUE(cups.admin({"lpadmin", "-p", "zenu_zpl", "-E", "-v", "socket://127.0.0.1:" + std::to_string(label.port())})
                  .Ok());
  ASSERT_TRUE(cups.admin({"lpadmin", "-p", "zenu_office", "-E", "-v", "file:///dev/null"}).Ok());
  const std::string lp = realLp();
  ASSERT_FALSE(lp.empty());

  testing::TempDir home;
  auto env = envFor(home);
  env["CUPS_SERVER"] = cups.server();
  // lp as the agent runs it, logged; the queue "Stuck" never finishes while
  // the agent lives.
  const stdfs::path calls = home.path() / "lp.calls";
  ASSERT_FALSE(fs::WriteFile(home.path() / "bin" / "lp",
                             "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                                 "'\n"
                                 "if [ \"$2\" = Stuck ]; then\n"
                                 "  while kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n  exit 1\nfi\n"
                                 "exec '" + lp + "' \"$@\"\n",
                             0755));
  auto lpCalls = [&](const std::string& printer) {
    auto text = fs::ReadFile(calls);
    int n = 0;
    for (size_t at = 0; text && (at = text->find("-d " + printer + " ", at)) != std::string::npos; ++at) ++n;
    return n;
  };

  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  const std::string zpl = "^XA^FO50,50^A0N,40,40^FDOrder 1001^FS^XZ\r\n";
  cloud.AddJob({1, "Order 1001", "zenu_zpl", "raw_base64", base64::Encode(zpl), ""});
  cloud.AddJob({2, "Order 1002", "Stuck", "raw_base64", base64::Encode("^XA^XZ"), ""});
  cloud.AddJob({3, "Invoice 1003", "zenu_office", "raw_uri", cloud.URL() + "/files/1003", ""});
  testing::Reply hang = testing::Reply::Text(200, "late");
  hang.delay = std::chrono::minutes(10);
  cloud.Script("GET", "/files/1003", hang);
  cloud.Always("GET", "/files/1003", testing::Reply::Text(200, "INVOICE 1003\n"));
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json",
                             "{\"server_url\": \"" + cloud.URL() + "\", \"api_key\": \"zp_program_key\"}"));
  const stdfs::path queue = home.path() / ".zenuprint" / "queue";
  ASSERT_FALSE(fs::MkdirAll(queue));
  for (int id : {1, 2, 3}) {
    ASSERT_FALSE(fs::WriteFile(queue / (std::to_string(id) + ".json"),
                               "{\"job_id\":" + std::to_string(id) +
                                   ",\"phase\":\"received\",\"updated_at\":\"2026-12-14T10:00:00.5+07:00\"}"));
  }

  {
    testing::ChildProcess first({ZENUPRINT_BIN}, env);
    ASSERT_TRUE(first.WaitForStderr("[INFO]  Print completed: Order 1001 → zenu_zpl", 30s)) << first.Stderr();
    EXPECT_NE(first.Stderr().find("[INFO]  Reconciling 3 leftover job(s) from a previous run"), std::string::npos);
    auto arrived = label.job(30s);
    ASSERT_TRUE(arrived.has_value()) << "the job never reached the printer";
    EXPECT_EQ(*arrived, zpl);
    ASSERT_TRUE(testing::Eventually([&] { return reportsOf(cloud, 1).size() == 1 && lpCalls("Stuck") == 1 &&
                                     cloud.RequestsTo("GET", "/files/1003").size() == 1; }, 20s))
        << first.Stderr();
    EXPECT_EQ(reportsOf(cloud, 1), std::vector<std::string>{"done|"});
    EXPECT_EQ(queueFiles(queue), (std::vector<std::string>{"2.json", "3.json"}));
    EXPECT_NE(fs::ReadFile(queue / "2.json")->find(R"("phase":"printing")"), std::string::npos);
    EXPECT_NE(fs::ReadFile(queue / "3.json")->find(R"("phase":"received")"), std::string::npos);
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(20s), 128 + SIGKILL);
  }

  testing::ChildProcess second({ZENUPRINT_BIN}, env);
  ASSERT_TRUE(testing::Eventually([&] { return reportsOf(cloud, 2).size() == 1 && reportsOf(cloud, 3).size() == 1; }, 20s))
      << second.Stderr();
  EXPECT_NE(second.Stderr().find("[INFO]  Reconciling 2 leftover job(s) from a previous run"), std::string::npos);
  EXPECT_EQ(reportsOf(cloud, 2),
            std::vector<std::string>{
                "uncertain|client restarted while printing — outcome unknown (may or may not have printed)"});
  EXPECT_EQ(reportsOf(cloud, 3), std::vector<std::string>{"done|"});
  EXPECT_EQ(lpCalls("Stuck"), 1);
  EXPECT_EQ(lpCalls("zenu_office"), 1);
  EXPECT_EQ(lpCalls("zenu_zpl"), 1);
  EXPECT_EQ(reportsOf(cloud, 1).size(), 1u);
  // A report is recorded as it arrives, before the server has handled it.
  EXPECT_TRUE(testing::Eventually([&] { return cloud.PendingJobs().empty(); }, 20s));
  EXPECT_TRUE(testing::Eventually([&] { return queueFiles(queue).empty(); }, 20s)) << ::testing::PrintToString(queueFiles(queue));
  second.Signal(SIGHUP);
  EXPECT_EQ(second.Wait(20s), 0);
}

// A job announced as "print_job" on the cloud WebSocket is printed into a
// real CUPS queue at once, with no job poll; a refused upgrade leaves the
// agent on its HTTP session, with the failure and its back-off in the log.
TEST(Program, PrintsAJobPushedOverTheCloudWebSocket) {
  testing::PrivateCups cups;
  ZENU_REQUIRE_PRIVATE_CUPS(cups);
  testing::SocketPrinter label;
  ASSERT_GT(label.port(), 0);
  ASSERT_TRUE(cups.admin({"lpadmin", "-p", "zenu_ws", "-E", "-v", "socket://127.0.0.1:" + std::to_string(label.port())})
                  .Ok());

  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  testing::TempDir home;
  auto env = envFor(home);
  env["CUPS_SERVER"] = cups.server();
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json",
                             "{\"server_url\": \"" + cloud.URL() + "\", \"api_key\": \"zp_program_key\"}"));
  {
    testing::ChildProcess p({ZENUPRINT_BIN}, env);
    ASSERT_TRUE(p.WaitForStderr("[INFO]  WS connected — real-time job delivery active", 20s)) << p.Stderr();
    ASSERT_TRUE(cloud.WaitForOpenWS(1));
    const std::string zpl = "^XA^FO20,20^FDPushed 501^FS^XZ\r\n";
    cloud.AddJob({501, "Order 501", "zenu_ws", "raw_base64", base64::Encode(zpl), ""});
    ASSERT_TRUE(cloud.PushWS(R"({"type":"print_job","job_id":501})"));
    ASSERT_TRUE(p.WaitForStderr("[INFO]  Print completed: Order 501 → zenu_ws", 30s)) << p.Stderr();
    auto arrived = label.job(30s);
    ASSERT_TRUE(arrived.has_value()) << "the job never reached the printer";
    EXPECT_EQ(*arrived, zpl);
    EXPECT_TRUE(testing::Eventually([&] { return reportsOf(cloud, 501) == std::vector<std::string>{"done|"}; }, 20s));
    EXPECT_TRUE(cloud.RequestsTo("GET", "/client/jobs").empty());
    auto up = cloud.RequestsTo("GET", "/client/ws");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_NE(up[0].query.find("token=fake-ws-token"), std::string::npos);
    p.Signal(SIGHUP);
    EXPECT_EQ(p.Wait(20s), 0);
    EXPECT_TRUE(cloud.WaitForOpenWS(0));
  }

  cloud.RefuseWS(403);
  testing::ChildProcess p({ZENUPRINT_BIN}, env);
  ASSERT_TRUE(p.WaitForStderr("[WARN]  WS connection failed: websocket: bad handshake (status 403) (retry in 1s)", 20s))
      << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("[INFO]  Connected to server", 20s)) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("fake-ws-token"), std::string::npos);
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
}

// Behind a proxy that is the only way out: the cloud is known by a name that
// only the proxy resolves, and the proxy wants credentials. The REST calls are
// forwarded by it, the socket runs through its tunnel, and a pushed job is
// printed; the proxy's password never reaches the log.
TEST(Program, PrintsAJobPushedThroughAProxy) {
  testing::PrivateCups cups;
  if (!cups.running()) GTEST_SKIP() << "no private CUPS scheduler: " << cups.why();
  testing::SocketPrinter label;
  ASSERT_GT(label.port(), 0);
  ASSERT_TRUE(cups.admin({"lpadmin", "-p", "zenu_proxied", "-E", "-v",
                          "socket://127.0.0.1:" + std::to_string(label.port())})
                  .Ok());

  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  testing::ConnectProxy proxy({.names = {{"cloud.test", "127.0.0.1"}}, .username = "agent", .password = "proxy-pass-7"});
  const std::string serverURL = "http://cloud.test:" + std::to_string(cloud.Port());
  testing::TempDir home;
  auto env = envFor(home);
  env["CUPS_SERVER"] = cups.server();
  env["http_proxy"] = proxy.URL("agent", "proxy-pass-7");
  env["https_proxy"] = proxy.URL("agent", "proxy-pass-7");
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json",
                             "{\"server_url\": \"" + serverURL + "\", \"api_key\": \"zp_program_key\"}"));

  testing::ChildProcess p({ZENUPRINT_BIN}, env);
  ASSERT_TRUE(p.WaitForStderr("[INFO]  WS connected — real-time job delivery active", 30s)) << p.Stderr();
  ASSERT_TRUE(cloud.WaitForOpenWS(1));
  EXPECT_EQ(proxy.Tunnels(), std::vector<std::string>{"cloud.test:" + std::to_string(cloud.Port())});
  const std::string zpl = "^XA^FO20,20^FDProxied 601^FS^XZ\r\n";
  cloud.AddJob({601, "Order 601", "zenu_proxied", "raw_base64", base64::Encode(zpl), ""});
  ASSERT_TRUE(cloud.PushWS(R"({"type":"print_job","job_id":601})"));
  ASSERT_TRUE(p.WaitForStderr("[INFO]  Print completed: Order 601 → zenu_proxied", 30s)) << p.Stderr();
  auto arrived = label.job(30s);
  ASSERT_TRUE(arrived.has_value()) << "the job never reached the printer";
  EXPECT_EQ(*arrived, zpl);
  EXPECT_TRUE(testing::Eventually([&] { return reportsOf(cloud, 601) == std::vector<std::string>{"done|"}; }, 20s));
  // Every cloud call went through the proxy.
  auto forwarded = proxy.Forwarded();
  for (const char* path : {"/client/init", "/client/ws-token", "/client/jobs/601"}) {
    EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), serverURL + path), forwarded.end()) << path;
  }
  EXPECT_EQ(proxy.Tunnels().size(), 1u);
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_EQ(p.Stderr().find("proxy-pass-7"), std::string::npos);
  auto logFile = fs::ReadFile(home.path() / ".zenuprint" / "logs" / "zenuprint.log");
  ASSERT_TRUE(logFile);
  EXPECT_EQ(logFile->find("proxy-pass-7"), std::string::npos);
}

// A program started on ports picked a moment before (its console's, and any
// the test writes into the configuration). Another process may take one
// between the pick and the child's bind; the child then logs `failed`, and it
// is started again on new ports. `prepare` picks the ports and gives the
// environment; `up` tells when the child serves.
struct Started {
  std::unique_ptr<testing::ChildProcess> child;
  std::map<std::string, std::string> env;

  uint16_t ConsolePort() const { return static_cast<uint16_t>(std::stoi(env.at("ZENUPRINT_CONSOLE_PORT"))); }
};

Started startOnFreePorts(const std::function<std::map<std::string, std::string>()>& prepare,
                         const std::function<bool(const Started&)>& up, const std::string& failed) {
  Started s;
  for (int attempt = 0; attempt < 5; attempt++) {
    if (s.child) {
      s.child->Signal(SIGKILL);
      s.child->Wait(20s);
    }
    s.env = prepare();
    s.child = std::make_unique<testing::ChildProcess>(std::vector<std::string>{ZENUPRINT_BIN}, s.env);
    // Against a hang only: the child comes up, says its port was taken, or ends.
    testing::Eventually([&] {
      return s.child->Stderr().find(failed) != std::string::npos || s.child->Wait(0ms).has_value() || up(s);
    }, 120s);
    if (s.child->Stderr().find(failed) == std::string::npos) break;  // up (or stuck: the caller's checks tell)
  }
  return s;
}

// The console that answers is this child's: its log answer names the log file
// in the child's own HOME, which a stranger on the port cannot know.
bool consoleAnswers(const Started& s) {
  auto r = testing::HttpGet(s.ConsolePort(), "/api/logs", {}, 10s);
  if (!r || r->status != 200) return false;
  auto v = json::Parse(r->body);
  const std::string ours = (stdfs::path(s.env.at("HOME")) / ".zenuprint" / "logs" / "zenuprint.log").string();
  return v && v->is_object() && v->value("log_file", "") == ours;
}

// The program with its console answering on a port of its own.
Started startWithConsole(const testing::TempDir& home) {
  return startOnFreePorts([&] { return envFor(home); }, consoleAnswers, "Web server error");
}

// The same against a cloud that the test counts requests of: a start given up
// on a taken port may already have spoken to the cloud, so each start counts
// afresh.
Started startWithConsole(const testing::TempDir& home, testing::FakeCloud& cloud) {
  return startOnFreePorts(
      [&] {
        cloud.ClearRequests();
        return envFor(home);
      },
      consoleAnswers, "Web server error");
}

// Without a scale the agent says so once and runs on; a pseudo-terminal named
// in ZENUPRINT_SERIAL_PORTS is found as the scale, announced to the cloud and
// read for a local WebSocket subscriber.
TEST(Program, FindsAScaleNamedInTheEnvironment) {
  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  testing::TempDir home;
  int wsPort = 0;
  auto configure = [&] {
    wsPort = freePort();
    EXPECT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
    EXPECT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json",
                               "{\"server_url\": \"" + cloud.URL() +
                                   "\", \"api_key\": \"zp_program_key\", \"ws_enabled\": true, \"ws_port\": " +
                                   std::to_string(wsPort) + "}"));
  };
  configure();
  {
    testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
    ASSERT_TRUE(p.WaitForStderr("[WARN]  Scale scan: no scale device found", 20s)) << p.Stderr();
    ASSERT_TRUE(p.WaitForStderr("System tray ready", 20s)) << p.Stderr();
    p.Signal(SIGHUP);
    EXPECT_EQ(p.Wait(20s), 0);
    const std::string err = p.Stderr();
    EXPECT_EQ(err.find("Scale scan: "), err.rfind("Scale scan: ")) << err;
  }

  testing::PtyPair pty;
  ASSERT_FALSE(pty.Err()) << pty.Err().Message();
  // The local WebSocket server's port is picked again for each try.
  std::unique_ptr<testing::WsClient> sub;
  Started started = startOnFreePorts(
      [&] {
        configure();
        auto env = envFor(home);
        // A path that does not exist is not listed.
        env["ZENUPRINT_SERIAL_PORTS"] = (home.path() / "gone").string() + ":" + pty.Port();
        return env;
      },
      [&](const Started&) {
        auto c = testing::WsClient::Dial(static_cast<uint16_t>(wsPort));
        if (c) sub = std::move(*c);
        return sub != nullptr;
      },
      "WebSocket server error");
  testing::ChildProcess& p = *started.child;
  ASSERT_NE(sub, nullptr) << p.Stderr();
  const std::string name = "USB Scale (" + pty.Port() + ")";
  ASSERT_TRUE(p.WaitForStderr("[INFO]  Scale connected: " + name, 20s)) << p.Stderr();
  ASSERT_TRUE(testing::Eventually([&] { return !cloud.RequestsTo("POST", "/client/scale-event").empty(); }, 20s));
  auto event = json::Parse(cloud.RequestsTo("POST", "/client/scale-event")[0].body);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->value("event", ""), "connected");
  EXPECT_EQ(event->value("name", ""), name);

  ASSERT_FALSE(sub->Send(R"({"type":"subscribe_scale"})"));
  ASSERT_TRUE(sub->ReadUntil([](const std::string& m) { return m.find("subscribe_scale_ok") != std::string::npos; }));
  ASSERT_FALSE(pty.Write("1500\r\n"));
  auto m = sub->ReadUntil([](const std::string& msg) { return msg.find(R"("type":"scale_data")") != std::string::npos; });
  ASSERT_TRUE(m.has_value()) << p.Stderr();
  EXPECT_NE(m->find(R"("raw":"1500","status":"stable",)"), std::string::npos) << *m;
  EXPECT_NE(m->find(R"("unit":"g","weight":{"kg":1.5},"weight_scale_name":")" + name + "\"}"), std::string::npos)
      << *m;
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
}

// The console on the port the test gives, served until the session ends.
TEST(Program, ServesTheConsoleUntilTheSessionEnds) {
  testing::TempDir home;
  Started started = startWithConsole(home);
  testing::ChildProcess& p = *started.child;
  const std::string port = std::to_string(started.ConsolePort());
  ASSERT_TRUE(p.WaitForStderr("System tray ready — web UI at http://localhost:" + port, 20s)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Web UI starting at http://127.0.0.1:" + port), std::string::npos);
  EXPECT_EQ(p.Stderr().find("Sentry"), std::string::npos) << "no reporting address is built in";
  auto page = testing::HttpGet(started.ConsolePort(), "/");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"page-overview\""), std::string::npos);
  // The lidar bench console rides on it, idle until a camera is connected.
  auto lidar = testing::HttpGet(started.ConsolePort(), "/lidar/api/state");
  ASSERT_TRUE(lidar.has_value()) << lidar.error();
  EXPECT_EQ(lidar->status, 200) << lidar->body;
  auto state = json::Parse(lidar->body);
  ASSERT_TRUE(state.has_value()) << lidar->body;
  EXPECT_EQ(state->value("app", ""), "ZenuLidar") << lidar->body;
  EXPECT_EQ(state->value("mode", ""), "idle") << lidar->body;
  EXPECT_EQ(state->value("embedded", false), true) << lidar->body;

  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("[INFO]  ZenuPrint Client stopped", err.find("[INFO]  System tray exiting")), std::string::npos)
      << err;
  EXPECT_EQ(err.find("Web server error"), std::string::npos) << err;
}

// A configuration with the fake cloud, its key and the rest as given.
void writeConfig(const testing::TempDir& home, const testing::FakeCloud& cloud, const std::string& more = "") {
  ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
  ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json",
                             "{\"server_url\": \"" + cloud.URL() + "\", \"api_key\": \"zp_program_key\"" + more + "}"));
}

// Holds the first printer sync at the cloud until released, so that the
// agent's loop is busy while the test acts; later syncs are answered at once.
struct HeldSync {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;

  void Install(testing::FakeCloud& cloud) {
    cloud.Handle("POST", "/client/printers/sync", [this, first = true](const testing::RecordedRequest&) mutable {
      std::unique_lock lk(mu);
      if (std::exchange(first, false)) cv.wait_for(lk, 30s, [&] { return released; });
      return testing::Reply::JSON(200, R"({"printerIds":{"Office":41}})");
    });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

Result<testing::HttpResult> postJSON(uint16_t port, const std::string& target, const std::string& body) {
  return testing::HttpDo(port, "POST", target, {}, body);
}

// A key saved on the console of an agent that has none makes it initialise
// against the cloud the console names; saves that come while the agent is
// busy (its printer sync held at the cloud) fold into one new init, which
// carries the last key.
TEST(Program, ConsoleSavesReinitialiseTheAgentOnce) {
  HeldSync held;  // outlives the cloud, whose tasks wait on it
  testing::FakeCloud cloud;
  cloud.SetCompanyName("Console Co");
  held.Install(cloud);
  testing::FakeTools tools({"lpstat"});
  tools.setStdout("lpstat", "Office\nsystem default destination: Office\n");
  testing::TempDir home;
  Started started = startWithConsole(home);
  testing::ChildProcess& p = *started.child;
  const uint16_t port = started.ConsolePort();
  ASSERT_TRUE(consoleAnswers(started)) << p.Stderr();
  auto save = [&](const std::string& key) {
    return postJSON(port, "/api/config", R"({"server_url":")" + cloud.URL() + R"(","api_key":")" + key + "\"}");
  };

  auto r = save("zp_console_first");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(testing::Eventually([&] { return cloud.RequestsTo("POST", "/client/printers/sync").size() == 1; }, 20s))
      << p.Stderr();
  EXPECT_NE(p.Stderr().find("[INFO]  Connected to server — company: Console Co (computerID: 1)"), std::string::npos);
  auto inits = cloud.RequestsTo("POST", "/client/init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].Header("Authorization"), "zp_console_first");

  for (const std::string key : {"zp_second_key", "zp_third_key", "zp_last_key"}) {
    r = save(key);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200) << key;
  }
  held.Release();
  ASSERT_TRUE(testing::Eventually([&] { return cloud.RequestsTo("POST", "/client/printers/sync").size() == 2; }, 20s))
      << p.Stderr();
  inits = cloud.RequestsTo("POST", "/client/init");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1].Header("Authorization"), "zp_last_key");

  // The console shows the key masked; the file holds it protected.
  auto shown = testing::HttpGet(port, "/api/config");
  ASSERT_TRUE(shown.has_value());
  auto cfg = json::Parse(shown->body);
  ASSERT_TRUE(cfg.has_value()) << shown->body;
  EXPECT_EQ(cfg->value("api_key", ""), "zp_l****_key");
  EXPECT_EQ(cfg->value("server_url", ""), cloud.URL());
  auto file = fs::ReadFile(home.path() / ".zenuprint" / "config.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->find("zp_last_key"), std::string::npos);

  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_EQ(cloud.RequestsTo("POST", "/client/init").size(), 2u);
}

// A printer selection that cannot be stored is answered 500 with the write's
// failure; nothing else happens: no temporary file is left, the cloud session
// is neither re-initialised nor re-synced. The change itself stays in memory
// until the next successful write, as every failed configuration write does.
TEST(Program, UnstorableSelectionIsAnsweredWithTheError) {
  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  testing::FakeTools tools({"lpstat"});
  tools.setStdout("lpstat", "Label\nOffice\nsystem default destination: Office\n");
  testing::TempDir home;
  writeConfig(home, cloud, R"(, "selected_printers": ["Office"])");
  Started started = startWithConsole(home, cloud);
  testing::ChildProcess& p = *started.child;
  const uint16_t port = started.ConsolePort();
  ASSERT_TRUE(consoleAnswers(started)) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("Printer list synced with server", 20s)) << p.Stderr();
  auto sync = cloud.RequestsTo("POST", "/client/printers/sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].body, R"({"computer_id":1,"printers":[{"name":"Office","default":true,"capabilities":{}}]})");

  const std::string selection =
      R"({"printers":[{"name":"Label","default":false,"selected":false,"server_id":0},)"
      R"({"name":"Office","default":true,"selected":true,"server_id":101}]})"
      "\n";
  auto before = testing::HttpGet(port, "/api/selected-printers");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->body, selection);

  // No file can replace a folder.
  const stdfs::path file = home.path() / ".zenuprint" / "config.json";
  stdfs::remove(file);
  stdfs::create_directory(file);
  auto r = postJSON(port, "/api/selected-printers", R"({"selected":["Label"]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->contentType, "text/plain; charset=utf-8");
  EXPECT_NE(r->body.find(file.string()), std::string::npos) << r->body;

  auto after = testing::HttpGet(port, "/api/selected-printers");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, R"({"printers":[{"name":"Label","default":false,"selected":true,"server_id":0},)"
                         R"({"name":"Office","default":true,"selected":false,"server_id":101}]})"
                         "\n");
  EXPECT_TRUE(stdfs::is_empty(file));
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(home.path() / ".zenuprint")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "lidar", "logs", "queue", "secret.key", "zenuprint.lock"}));

  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_EQ(cloud.RequestsTo("POST", "/client/init").size(), 1u);
  EXPECT_EQ(cloud.RequestsTo("POST", "/client/printers/sync").size(), 1u);
}

// The console drives the scale the shell attached: a manual connection to the
// pseudo-terminal starts reading, and the written weight shows in the reading
// in the program's local time.
TEST(Program, ConsoleConnectsTheScaleAndShowsTheWrittenWeight) {
  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  testing::TempDir home;
  writeConfig(home, cloud);
  testing::PtyPair pty;
  ASSERT_FALSE(pty.Err()) << pty.Err().Message();
  Started started = startOnFreePorts(
      [&] {
        auto env = envFor(home);
        env["ZENUPRINT_SERIAL_PORTS"] = pty.Port();
        return env;
      },
      consoleAnswers, "Web server error");
  testing::ChildProcess& p = *started.child;
  const uint16_t port = started.ConsolePort();
  ASSERT_TRUE(p.WaitForStderr("System tray ready", 20s)) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("[INFO]  Scale connected: USB Scale (" + pty.Port() + ")", 20s)) << p.Stderr();

  auto connected = postJSON(port, "/api/scale-connect", "{\"port\":\"" + pty.Port() + "\"}");
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_EQ(connected->body, "{\"name\":\"Scale (" + pty.Port() + ")\",\"success\":true}\n");
  // The answer does not wait for reading to start.
  ASSERT_TRUE(testing::Eventually([&] {
    auto st = testing::HttpGet(port, "/api/scale-status");
    return st && st->body.find("\"reading\":true") != std::string::npos;
  }, 20s)) << p.Stderr();
  ASSERT_FALSE(pty.Write("1500\r\n"));
  Result<json::Value> reading = Fail(Error::New("no reading"));
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = testing::HttpGet(port, "/api/scale-reading");
    if (!r) return false;
    reading = json::Parse(r->body);
    return reading && reading->value("has_reading", false);
  }, 20s)) << p.Stderr();
  EXPECT_EQ(reading->value("raw", ""), "1500");
  EXPECT_EQ(reading->value("unit", ""), "g");
  EXPECT_EQ(reading->value("weight", 0.0), 1500);
  EXPECT_EQ(reading->value("weight_kg", 0.0), 1.5);
  // The program's zone is New York: four or five hours behind UTC.
  const std::string stamp = reading->value("timestamp", "");
  EXPECT_TRUE(stamp.ends_with("-05:00") || stamp.ends_with("-04:00")) << reading->dump();
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(20s), 0);
}

// Each line found after the one before it.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << "\"" << line << "\" (in order) in:\n" << text;
    at = next + line.size();
  }
}

// What the sanitizers print when they find a fault.
void expectNoSanitizerReport(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(err.find(mark), std::string::npos) << mark << " in:\n" << err;
  }
}

// The start-up's lines from the main thread, in their order, for a first run,
// a configured run with the local WebSocket server and a disabled account.
TEST(Program, StartUpLinesComeInOrder) {
  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  {
    testing::TempDir home;
    Started s = startWithConsole(home);
    ASSERT_TRUE(s.child->WaitForStderr("System tray ready", 20s)) << s.child->Stderr();
    s.child->Signal(SIGHUP);
    EXPECT_EQ(s.child->Wait(20s), 0);
    expectInOrder(s.child->Stderr(), {"[INFO]  ZenuPrint Client starting...\n", "[INFO]  ZenuPrint Client v3.3.0 — log file: ",
                                      "[INFO]  Auto-start enabled for first run\n", "Web UI starting at http://127.0.0.1:",
                                      "[INFO]  Setting up dimension subsystem\n", "[INFO]  System tray ready — web UI at "});
  }
  {
    testing::TempDir home;
    int wsPort = 0;
    Started s = startOnFreePorts(
        [&] {
          wsPort = freePort();
          writeConfig(home, cloud, ", \"ws_enabled\": true, \"ws_port\": " + std::to_string(wsPort));
          return envFor(home);
        },
        consoleAnswers, "server error");
    ASSERT_TRUE(s.child->WaitForStderr("System tray ready", 20s)) << s.child->Stderr();
    s.child->Signal(SIGHUP);
    EXPECT_EQ(s.child->Wait(20s), 0);
    const std::string err = s.child->Stderr();
    expectInOrder(err, {"[INFO]  ZenuPrint Client starting...\n", "[INFO]  ZenuPrint Client v3.3.0 — log file: ",
                        "[INFO]  Starting WebSocket server on port " + std::to_string(wsPort) + "\n",
                        "Web UI starting at http://127.0.0.1:", "[INFO]  Setting up dimension subsystem\n",
                        "[INFO]  System tray ready — web UI at "});
    EXPECT_EQ(err.find("Company is disabled"), std::string::npos);
  }
  {
    // Disabled, and the cloud still says so: no local server, no scale, a
    // paused camera.
    testing::FakeCloud disabled;
    disabled.Always("POST", "/client/init", testing::Reply::JSON(403, R"({"error":"account_disabled"})"));
    testing::TempDir home;
    Started s = startOnFreePorts(
        [&] {
          writeConfig(home, disabled,
                      ", \"ws_enabled\": true, \"account_disabled\": true, \"ws_port\": " + std::to_string(freePort()));
          return envFor(home);
        },
        consoleAnswers, "Web server error");
    ASSERT_TRUE(s.child->WaitForStderr("System tray ready", 20s)) << s.child->Stderr();
    ASSERT_TRUE(testing::Eventually([&] { return !disabled.RequestsTo("POST", "/client/init").empty(); }, 20s));
    s.child->Signal(SIGHUP);
    EXPECT_EQ(s.child->Wait(20s), 0);
    const std::string err = s.child->Stderr();
    expectInOrder(err, {"[INFO]  ZenuPrint Client starting...\n", "[INFO]  ZenuPrint Client v3.3.0 — log file: ",
                        "[WARN]  Company is disabled — printing, WebSocket, scale and dimension paused until the server "
                        "re-enables it\n",
                        "Web UI starting at http://127.0.0.1:", "[INFO]  Setting up dimension subsystem\n",
                        "[INFO]  System tray ready — web UI at "});
    for (const char* absent : {"Starting WebSocket server", "WebSocket server stays off", "Scale scan", "Scale connected"}) {
      EXPECT_EQ(err.find(absent), std::string::npos) << absent << " in:\n" << err;
    }
  }
}

// SIGTERM and SIGINT only end the background loops: the console and the local
// server still answer and a second signal changes nothing. The end of the
// session then shuts down in order.
TEST(Program, SignalsStopTheLoopsAndHangUpShutsDown) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    testing::FakeCloud cloud;
    cloud.SetAPIKey("zp_program_key");
    testing::TempDir home;
    testing::PtyPair pty;
    ASSERT_FALSE(pty.Err()) << pty.Err().Message();
    int wsPort = 0;
    Started s = startOnFreePorts(
        [&] {
          wsPort = freePort();
          writeConfig(home, cloud, ", \"ws_enabled\": true, \"ws_port\": " + std::to_string(wsPort));
          auto env = envFor(home);
          env["ZENUPRINT_SERIAL_PORTS"] = pty.Port();
          return env;
        },
        [&](const Started& st) { return consoleAnswers(st) && testing::WsClient::Dial(static_cast<uint16_t>(wsPort)).has_value(); },
        "server error");
    testing::ChildProcess& p = *s.child;
    ASSERT_TRUE(p.WaitForStderr("[INFO]  Scale connected: USB Scale (" + pty.Port() + ")", 20s)) << p.Stderr();
    auto reading = [&] {
      auto st = testing::HttpGet(s.ConsolePort(), "/api/scale-status");
      return st && st->body.find("\"reading\":true") != std::string::npos;
    };
    ASSERT_TRUE(testing::Eventually(reading, 20s)) << p.Stderr();

    p.Signal(sig);
    ASSERT_TRUE(p.WaitForStderr("[INFO]  Shutdown signal received\n", 20s)) << p.Stderr();
    ASSERT_TRUE(testing::Eventually([&] { return !reading(); }, 20s)) << p.Stderr();
    p.Signal(sig);
    auto local = testing::WsClient::Dial(static_cast<uint16_t>(wsPort));
    ASSERT_TRUE(local.has_value()) << local.error();
    EXPECT_FALSE((*local)->PingServer());
    EXPECT_TRUE(consoleAnswers(s));
    EXPECT_FALSE(p.Wait(0ms).has_value());
    EXPECT_EQ(p.Stderr().find("Shutdown signal received"), p.Stderr().rfind("Shutdown signal received"));
    EXPECT_EQ(p.Stderr().find("System tray exiting"), std::string::npos);

    p.Signal(SIGHUP);
    EXPECT_EQ(p.Wait(30s), 0);
    const std::string err = p.Stderr();
    expectInOrder(err, {"[INFO]  System tray exiting\n", "[WS] Server stopping...", "[INFO]  ZenuPrint Client stopped\n"});
    expectNoSanitizerReport(err);
    EXPECT_FALSE(stdfs::exists(home.path() / ".zenuprint" / "zenuprint.lock"));
    auto log = fs::ReadFile(home.path() / ".zenuprint" / "logs" / "zenuprint.log");
    ASSERT_TRUE(log) << log.error();
    // Flushed before the exit. (The cloud client's loop and the scale's own
    // tasks are not waited for and may still add a line.)
    expectInOrder(*log, {"[INFO]  System tray exiting\n", "[INFO]  ZenuPrint Client stopped\n"});
  }
}

// The end of the session right after start: the same ordered shutdown.
TEST(Program, HangUpJustAfterStartShutsDownInOrder) {
  testing::TempDir home;
  testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
  ASSERT_TRUE(p.WaitForStderr("ZenuPrint Client v3.3.0", 20s)) << p.Stderr();
  p.Signal(SIGHUP);
  EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
  expectInOrder(p.Stderr(), {"[INFO]  System tray exiting\n", "[INFO]  ZenuPrint Client stopped\n"});
  expectNoSanitizerReport(p.Stderr());
  EXPECT_FALSE(stdfs::exists(home.path() / ".zenuprint" / "zenuprint.lock"));
  auto log = fs::ReadFile(home.path() / ".zenuprint" / "logs" / "zenuprint.log");
  ASSERT_TRUE(log) << log.error();
  // Flushed before the exit. (The cloud client's loop and the scale's own
  // tasks are not waited for and may still add a line.)
  expectInOrder(*log, {"[INFO]  System tray exiting\n", "[INFO]  ZenuPrint Client stopped\n"});
}

// A bad configuration ends with 1 and leaves the lock file; a single-instance
// port held by another program makes the start a hand-over that ends with 0.
TEST(Program, ExitCodesOfTheFailedStarts) {
  {
    testing::TempDir home;
    ASSERT_FALSE(fs::MkdirAll(home.path() / ".zenuprint"));
    ASSERT_FALSE(fs::WriteFile(home.path() / ".zenuprint" / "config.json", "{not json"));
    testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home));
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_TRUE(stdfs::exists(home.path() / ".zenuprint" / "zenuprint.lock"));
  }
  {
    // Another program listens on the port and never answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    testing::TempDir home;
    testing::ChildProcess p({ZENUPRINT_BIN}, envFor(home, ntohs(a.sin_port)));
    EXPECT_EQ(p.Wait(20s), 0);
    ::close(fd);
    EXPECT_EQ(p.Stderr().find("log file:"), std::string::npos) << p.Stderr();
  }
}

// The account state read at start gives way to the cloud's: disabled in the
// configuration and enabled by init, everything resumes; enabled and refused
// with account_disabled, everything pauses.
TEST(Program, TheCloudsAccountStateWins) {
  for (bool startDisabled : {true, false}) {
    SCOPED_TRACE(startDisabled ? "resumes" : "suspends");
    testing::FakeCloud cloud;
    cloud.SetAPIKey("zp_program_key");
    if (!startDisabled) {
      cloud.Always("POST", "/client/init", testing::Reply::JSON(403, R"({"error":"account_disabled"})"));
    }
    testing::TempDir home;
    testing::PtyPair pty;
    ASSERT_FALSE(pty.Err()) << pty.Err().Message();
    int wsPort = 0;
    Started s = startOnFreePorts(
        [&] {
          wsPort = freePort();
          writeConfig(home, cloud,
                      std::string(", \"ws_enabled\": true, \"account_disabled\": ") + (startDisabled ? "true" : "false") +
                          ", \"ws_port\": " + std::to_string(wsPort));
          auto env = envFor(home);
          env["ZENUPRINT_SERIAL_PORTS"] = pty.Port();
          return env;
        },
        consoleAnswers, "Web server error");
    testing::ChildProcess& p = *s.child;
    if (startDisabled) {
      ASSERT_TRUE(p.WaitForStderr("[INFO]  Company enabled again", 20s)) << p.Stderr();
      ASSERT_TRUE(p.WaitForStderr("[INFO]  Scale connected: USB Scale (" + pty.Port() + ")", 20s)) << p.Stderr();
      ASSERT_TRUE(testing::Eventually(
          [&] { return testing::WsClient::Dial(static_cast<uint16_t>(wsPort)).has_value(); }, 20s))
          << p.Stderr();
      EXPECT_TRUE(p.WaitForStderr("[INFO]  dimension: Resumed: company enabled\n", 20s)) << p.Stderr();
    } else {
      ASSERT_TRUE(p.WaitForStderr("[WARN]  Server reports this company is disabled", 20s)) << p.Stderr();
      ASSERT_TRUE(p.WaitForStderr("[INFO]  dimension: Paused: company disabled\n", 20s)) << p.Stderr();
      EXPECT_TRUE(testing::Eventually(
          [&] { return !testing::WsClient::Dial(static_cast<uint16_t>(wsPort)).has_value(); }, 20s));
      EXPECT_TRUE(testing::Eventually([&] {
        auto st = testing::HttpGet(s.ConsolePort(), "/api/scale-status");
        return st && st->body.find("\"connected\":false") != std::string::npos;
      }, 20s)) << p.Stderr();
    }
    p.Signal(SIGHUP);
    EXPECT_EQ(p.Wait(30s), 0);
  }
}

// Every process below pid, found through /proc.
std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = fs::ReadFile(e.path() / "stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and brackets.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out, todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// The resident memory of a process in bytes, 0 when unknown.
size_t residentBytes(pid_t pid) {
  auto status = fs::ReadFile(stdfs::path("/proc") / std::to_string(pid) / "status");
  if (!status) return 0;
  const size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoull(status->substr(at + 6)) * 1024;
}

// Print calls started so far: each leaves a uniquely named copy of its file
// (the tool's own call counter is not safe for calls at the same time).
int printsStarted(const testing::FakeTools& tools) {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator(tools.dir())) n += e.path().filename().string().starts_with("lp.seen.");
  return n;
}

// Hostile local programs against the whole agent: eight connections whose
// prints hang leave a ninth answered, and neither a flood of messages behind
// a hanging print nor one message of deeply nested lists grows the agent by
// more than a fraction of what they send.
TEST(Program, LocalSocketStaysServedAndBoundedUnderHostileClients) {
  testing::FakeTools tools({"lp", "lpstat"});
  tools.hang("lp");
  testing::FakeCloud cloud;
  cloud.SetAPIKey("zp_program_key");
  testing::TempDir home;
  int wsPort = 0;
  std::unique_ptr<testing::WsClient> first;
  Started started = startOnFreePorts(
      [&] {
        wsPort = freePort();
        writeConfig(home, cloud, ", \"ws_enabled\": true, \"ws_port\": " + std::to_string(wsPort));
        auto env = envFor(home);
        env["TMPDIR"] = home.path().string();
        return env;
      },
      [&](const Started&) {
        auto c = testing::WsClient::Dial(static_cast<uint16_t>(wsPort));
        if (c) first = std::move(*c);
        return first != nullptr;
      },
      "WebSocket server error");
  testing::ChildProcess& p = *started.child;
  // However the test ends, the hanging prints' tools go first, then the agent.
  struct Reaper {
    testing::ChildProcess& p;
    ~Reaper() {
      for (pid_t d : descendants(p.Pid())) ::kill(d, SIGKILL);
      p.Signal(SIGKILL);
      p.Wait(20s);
    }
  } reaper{p};
  ASSERT_NE(first, nullptr) << p.Stderr();
  const auto port = static_cast<uint16_t>(wsPort);
  // Let the start settle (printer sync and the like) before the baseline.
  ASSERT_TRUE(p.WaitForStderr("System tray ready", 20s)) << p.Stderr();
  const size_t baseline = residentBytes(p.Pid());
  ASSERT_NE(baseline, 0u);

  const std::string print = R"({"type":"print","payload":{"printerName":"Label","content":"XkFYXlha","contentType":"raw_base64"}})";
  std::vector<std::unique_ptr<testing::WsClient>> busy;
  busy.push_back(std::move(first));
  for (int i = 1; i < 8; i++) {
    auto c = testing::WsClient::Dial(port);
    ASSERT_TRUE(c.has_value()) << c.error().String();
    busy.push_back(std::move(*c));
  }
  for (auto& c : busy) ASSERT_FALSE(c->Send(print));
  ASSERT_TRUE(testing::Eventually([&] { return printsStarted(tools) == 8; }, 20s)) << printsStarted(tools);

  auto ninth = testing::WsClient::Dial(port);
  ASSERT_TRUE(ninth.has_value()) << ninth.error().String();
  ASSERT_FALSE((*ninth)->Send(R"({"type":"ping"})"));
  auto pong = (*ninth)->Read(5000ms);
  ASSERT_TRUE(pong.has_value()) << pong.error().String();
  EXPECT_EQ(*pong, R"({"type":"pong"})");

  // 300 messages of 1 MiB behind the first connection's hanging print.
  testing::RawWs flood(port);
  ASSERT_FALSE(flood.Err()) << flood.Err().String();
  ASSERT_FALSE(flood.Conn().Send(testing::WsTextFrame(print)));
  ASSERT_TRUE(testing::Eventually([&] { return printsStarted(tools) == 9; }, 20s)) << printsStarted(tools);
  const std::string frame = testing::WsTextFrame(R"({"type":"x","pad":")" + std::string(1 << 20, 'a') + "\"}");
  std::string many;
  many.reserve(frame.size() * 300);
  for (int i = 0; i < 300; i++) many += frame;
  const size_t taken = flood.SendUntilStalled(many, 2000ms);
  EXPECT_LT(taken, many.size() / 4);

  // One message of 16 MiB of nested lists, answered as not an envelope.
  const size_t depth = 8u << 20;
  ASSERT_FALSE((*ninth)->Send(std::string(depth, '[') + std::string(depth, ']')));
  auto refused = (*ninth)->Read(60000ms);
  ASSERT_TRUE(refused.has_value()) << refused.error().String();
  EXPECT_EQ(*refused, R"({"type":"error","payload":{"error":"Invalid message format"}})");

  const size_t grown = residentBytes(p.Pid()) - std::min(baseline, residentBytes(p.Pid()));
  std::cout << "resident growth: " << (grown >> 20) << " MiB\n";
  EXPECT_LT(grown, size_t{200} << 20);

}

}  // namespace
}  // namespace zenu
