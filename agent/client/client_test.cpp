/*
 * Tests run a Client against a FakeCloud HTTP server, with a ManualClock, a fake printer list and
 * hook lambdas that count job polls and record commands and statuses. The fixture points the
 * config at the fake server, builds the client in make(), runs Client::Run on its own thread in
 * start(), and cancels and joins that thread in stop(). Tests move time with Advance and use
 * BlockUntil to wait until the loop has armed its timers, so every timer fires at a known moment.
 * Results are then awaited with Eventually, because the loop reacts on its own thread. Callbacks
 * write commands and statuses from client threads, so both are guarded by the fixture's mutex.
 */
#include "agent/client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "agent/config/config.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/log.h"
#include "testing/eventually.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/tempdir.h"

namespace zenu::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeCloud;
using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kKey = "zp_test_key";
constexpr const char* kDisabled403 = "{\"error\":\"account_disabled\"}";

// Builds a printer with only the name and the default flag set; every other field keeps its
// default.
printer::Printer P(std::string name, bool isDefault = false) {
  printer::Printer p;
  p.Name = std::move(name);
  p.IsDefault = isDefault;
  return p;
}

// The local printers as the session sees them; a test changes them at will.
class FakePrinters {
 public:
  // Replacing the list also clears an earlier Break, so one call brings enumeration back.
  void Set(std::vector<printer::Printer> list) {
    std::lock_guard lk(mu_);
    list_ = std::move(list);
    fail_ = false;
  }
  // Every List call fails from here until the next Set.
  void Break() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  // Called from the client's thread through the listPrinters hook, hence the lock; on success it
  // returns the list as stored.
  Result<std::vector<printer::Printer>> List() {
    std::lock_guard lk(mu_);
    if (fail_) return zenu::Fail(Error::New("no printer tool worked"));
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<printer::Printer> list_;
  bool fail_ = false;
};

// A body that does not parse yields a default Value, so assertions on it fail by mismatch instead
// of dereferencing an empty result.
json::Value bodyOf(const RecordedRequest& r) {
  auto v = json::Parse(r.body);
  return v ? *v : json::Value();
}

// The extra text is spliced in just before the closing brace, so it must start with a comma, as in
// initReply(7, "Acme", R"(,"printerIds":{"Label":11})"). The doubled braces are fmt escapes for
// literal braces.
std::string initReply(int64_t computerID, const std::string& company, const std::string& extra = "") {
  return fmt::format(R"({{"status":"ok","computerId":{},"companyName":"{}"{}}})", computerID, company, extra);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config has to exist in the temp dir before setKey can update it; these calls return an
    // error that is false on success.
    ASSERT_FALSE(config::InitAt(dir.path()));
    setKey(kKey);
    // Default printers for every test: Label is the default and Office is not.
    printers.Set({P("Label", true), P("Office")});
  }

  // Joins the run thread before the fixture's members, which its callbacks use, are destroyed.
  void TearDown() override { stop(); }

  void setKey(const std::string& key) {
    // Each call also points ServerURL at this test's fake server, so a key change never leaves a
    // stale URL behind.
    ASSERT_FALSE(config::Update([&](config::Config& c) {
      c.ServerURL = srv.URL();
      c.APIKey = key;
    }));
  }

  // Builds the client; call before start.
  Client& make() {
    Options o;
    o.repo = NewHTTPServerRepository(http::Client());
    o.clock = &clock;
    o.hostname = "test-host";
    // The hooks stand in for real printer enumeration, system stats, the print queue, job polling
    // and command execution.
    o.hooks.listPrinters = [this] { return printers.List(); };
    o.hooks.collectStats = [] {
      sysinfo::Stats s;
      s.NetworkType = "ethernet";
      return s;
    };
    o.hooks.collectPrintQueue = [] { return std::string("[]"); };
    // Counts every job poll; while pollJobsError is set, it returns an error that the loop reports
    // as a polling failure.
    o.hooks.pollJobs = [this](const config::Config&) {
      ++jobPolls;
      return pollJobsError ? Error::New("jobs list unavailable") : Error();
    };
    o.hooks.executeCommands = [this](const std::vector<RemoteCmd>& cmds, const config::Config&) {
      std::lock_guard lk(mu);
      for (const auto& c : cmds) commands.push_back(c.Command);
    };
    // Assigning here destroys any earlier client; callers must have stopped it first.
    client = New(std::move(o));
    {
      std::lock_guard lk(mu);
      // Clears the status history so that it covers only this client.
      statuses.clear();
    }
    // Records every status in order, so sawStatus can find one the loop has already moved past.
    client->SetStatusCallback([this](bool connected, const std::string& msg) {
      std::lock_guard lk(mu);
      statuses.emplace_back(connected, msg);
    });
    return *client;
  }

  void start() {
    // A test can call make() first to set getters or the WebSocket flag; start() then reuses that
    // client.
    if (!client) make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancelRun = cancel;
    // Run blocks until the context is cancelled, so it gets its own thread.
    runner = std::thread([this, ctx] { client->Run(ctx); });
  }

  void stop() {
    // After a join the thread is no longer joinable, so calling stop() again, for example from
    // TearDown after an explicit stop, does nothing.
    if (runner.joinable()) {
      cancelRun();
      runner.join();
    }
  }
  // Stops the client when a test's own locals, which its callbacks use, go.
  struct StopFirst {
    ClientTest* t;
    // Locals are destroyed in reverse order, so a guard declared after the locals its callbacks
    // capture stops the client before those locals go.
    ~StopFirst() { t->stop(); }
  };

  // Counts the requests the fake server recorded for this method and path.
  size_t count(std::string_view method, std::string_view path) const { return srv.RequestsTo(method, path).size(); }
  bool waitCount(std::string_view method, std::string_view path, size_t n) {
    // Waits for at least n requests, not exactly n.
    return Eventually([&] { return count(method, path) >= n; });
  }
  // The event loop is waiting: its two tickers and the poll timer are set.
  void idle() { ASSERT_TRUE(clock.BlockUntil(3)); }

  std::pair<bool, std::string> lastStatus() {
    std::lock_guard lk(mu);
    // An empty history yields a pair that no real status matches, so waitStatus keeps waiting.
    return statuses.empty() ? std::pair(false, std::string("<none>")) : statuses.back();
  }
  bool waitStatus(bool connected, const std::string& msg) {
    // Only the latest status counts here.
    return Eventually([&] { return lastStatus() == std::pair(connected, msg); });
  }
  // For a status the loop may already have moved past.
  bool sawStatus(bool connected, const std::string& msg) {
    return Eventually([&] {
      std::lock_guard lk(mu);
      return std::find(statuses.begin(), statuses.end(), std::pair(connected, msg)) != statuses.end();
    });
  }
  // Moves time on in 10 s steps, each time until the poll timer is set again.
  void tick10(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Waiting for idle after each step lets the loop finish that tick and re-arm its timers
      // before time moves again.
      clock.Advance(10s);
      idle();
    }
  }

  testing::TempDir dir;
  FakeCloud srv;
  ManualClock clock;
  FakePrinters printers;
  // Atomic because the pollJobs hook increments it on a client thread while the test reads it.
  std::atomic<int> jobPolls{0};
  std::atomic<bool> pollJobsError{false};
  // Guards commands and statuses, which client callbacks write.
  std::mutex mu;
  std::vector<std::string> commands;
  std::vector<std::pair<bool, std::string>> statuses;
  std::unique_ptr<Client> client;
  // Set by start(); stop() calls it to end Run.
  CancelFunc cancelRun;
  std::thread runner;
};

TEST_F(ClientTest, WithoutKeyWaitsAndAReconnectStartsInitAtOnce) {
  // An empty key makes Run wait instead of calling init.
  setKey("");
  start();
  ASSERT_TRUE(waitStatus(false, "Not configured - waiting for API key"));
  // One pending timer: the wait before the key is checked again.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(5s);  // the next check still finds no key
  // Five seconds later the key is still empty, so the loop checks and waits again without any
  // request.
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(count("POST", "/client/init"), 0u);

  setKey(kKey);
  client->TriggerReconnect();  // no clock movement: the wait ends at once
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  ASSERT_TRUE(waitStatus(true, "Connected"));
  // The fake server's default init reply carries computer ID 1 and its own company name.
  auto st = client->GetStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.CompanyName, "Fake Print Co");
  EXPECT_EQ(st.ComputerID, 1);
  EXPECT_EQ(st.Hostname, "test-host");
  EXPECT_EQ(st.ServerURL, srv.URL());
  EXPECT_EQ(st.Version, "3.3.0");
  EXPECT_EQ(st.LastError, "");
}

TEST_F(ClientTest, InitBackOffDoublesToAMinuteAndStartsOverAfterSuccess) {
  std::atomic<bool> failing{true};
  // The handler reads failing on each request, so the test can switch between failure and success
  // while the client runs.
  srv.Handle("POST", "/client/init", [&](const RecordedRequest&) {
    return failing ? Reply::Text(500, "boom") : Reply::JSON(200, initReply(7, "Acme"));
  });
  log::Capture logs;
  StopFirst guard{this};
  start();
  size_t inits = 1;
  ASSERT_TRUE(waitCount("POST", "/client/init", inits));
  // Each wait is exactly its delay: a hair less leaves the timer pending and
  // no new init; the rest of it starts the next init.
  for (Duration wait : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(wait - 1ms);
    // Exactly one pending timer after advancing 1 ms short of the delay shows that the backoff has
    // not fired yet.
    EXPECT_EQ(clock.Pending(), 1u) << "wait " << DurationString(wait);
    EXPECT_EQ(count("POST", "/client/init"), inits);
    clock.Advance(1ms);
    ASSERT_TRUE(waitCount("POST", "/client/init", ++inits)) << "after " << DurationString(wait);
  }
  // The status text is "Init failed: " followed by the error text.
  ASSERT_TRUE(waitStatus(false, "Init failed: server returned 500: boom"));
  EXPECT_TRUE(logs.Contains("[ERROR] Server init failed: server returned 500: boom"));

  // A reconnect request ends the wait at once; the delay still doubles.
  failing = false;
  ASSERT_TRUE(clock.BlockUntil(1));
  client->TriggerReconnect();
  ASSERT_TRUE(waitCount("POST", "/client/init", ++inits));
  ASSERT_TRUE(waitStatus(true, "Connected"));

  // After a success the next failure waits 1 s again.
  failing = true;
  // After a success, the loop's three timers are armed before the reconnect.
  idle();
  client->TriggerReconnect();
  ASSERT_TRUE(waitCount("POST", "/client/init", ++inits));
  ASSERT_TRUE(waitStatus(false, "Init failed: server returned 500: boom"));
  ASSERT_TRUE(clock.BlockUntil(1));
  // 999 ms after the failure there is no new init yet; the next 1 ms fires it, so the delay went
  // back to 1 s.
  clock.Advance(999ms);
  EXPECT_EQ(count("POST", "/client/init"), inits);
  clock.Advance(1ms);
  ASSERT_TRUE(waitCount("POST", "/client/init", ++inits));
}

TEST_F(ClientTest, ReconnectDuringBackOffStillDoublesTheDelay) {
  // Every init gets a 503, so the client stays in backoff.
  srv.Always("POST", "/client/init", Reply::Text(503, ""));
  start();
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  ASSERT_TRUE(clock.BlockUntil(1));
  client->TriggerReconnect();  // cuts the 1 s wait
  ASSERT_TRUE(waitCount("POST", "/client/init", 2));
  ASSERT_TRUE(clock.BlockUntil(1));
  // If the reconnect had reset the delay, the third init would come after 1 s; none comes until 2
  // s.
  clock.Advance(2s - 1ms);  // the delay went on to 2 s
  EXPECT_EQ(count("POST", "/client/init"), 2u);
  clock.Advance(1ms);
  ASSERT_TRUE(waitCount("POST", "/client/init", 3));
}

TEST_F(ClientTest, InitFailureReachesTheServerLogWhileASlotIsFree) {
  srv.Always("POST", "/client/init", Reply::Text(500, "boom"));
  // The log endpoint holds every request until released.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared so that the server's handler and the release lambda both keep the gate alive for as
  // long as either needs it.
  auto gate = std::make_shared<Gate>();
  srv.Handle("POST", "/client/log", [gate](const RecordedRequest&) {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    return Reply::JSON(200, "{\"ok\":true}");
  });
  auto release = [gate] {
    {
      std::lock_guard lk(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  // Opens the gate at scope exit even when an assertion returns early, so no server thread or
  // client task stays blocked.
  struct ReleaseAtEnd {
    std::function<void()> f;
    ~ReleaseAtEnd() { f(); }
  } releaseAtEnd{release};
  log::Capture logs;
  start();
  ASSERT_TRUE(waitCount("POST", "/client/log", 1));
  auto sent = srv.RequestsTo("POST", "/client/log");
  // The remote log body carries the level and the status message; the hostname travels in the
  // query.
  EXPECT_EQ(sent[0].body, R"({"level":"error","message":"Init failed: server returned 500: boom"})");
  EXPECT_EQ(sent[0].query, "hostname=test-host");

  // Six failures with every send held: the sixth line is written locally only.
  for (Duration wait : {1s, 2s, 4s, 8s, 16s}) {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(wait);
  }
  ASSERT_TRUE(waitCount("POST", "/client/init", 6));
  ASSERT_TRUE(waitCount("POST", "/client/log", 5));
  auto localLines = [&] {
    size_t n = 0;
    for (const auto& l : logs.Lines()) n += l.starts_with("[ERROR] Init failed: server returned 500: boom");
    return n;
  };
  // The sixth send's task has ended while the five others still wait.
  EXPECT_TRUE(Eventually([&] { return localLines() == 6 && client->tasks().Running() == 5; })) << logs.Text();
  release();
  stop();  // joins every send
  // After the release and the join there are still only five log requests: the sixth line was
  // never sent.
  EXPECT_EQ(count("POST", "/client/log"), 5u);
}

TEST_F(ClientTest, DisabledAccountShowsItsTextAndSendsNoRemoteLog) {
  // A 403 reply with this body marks the company as disabled.
  srv.Always("POST", "/client/init", Reply::JSON(403, kDisabled403));
  log::Capture logs;
  start();
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  ASSERT_TRUE(waitStatus(false, "Company disabled — contact ZenuPrint support"));
  ASSERT_TRUE(clock.BlockUntil(1));
  // Init is still retried at the first backoff step while the account is disabled.
  clock.Advance(1s);  // retries go on while disabled
  ASSERT_TRUE(waitCount("POST", "/client/init", 2));
  ASSERT_TRUE(Eventually([&] { return logs.Contains("[ERROR] Init failed: company disabled"); }));
  stop();
  // The disabled flag is still set after Run has returned.
  EXPECT_TRUE(client->IsAccountDisabled());
  EXPECT_TRUE(client->GetStatus().AccountDisabled);
  // A disabled account sends no failure to the remote log.
  EXPECT_EQ(count("POST", "/client/log"), 0u);
}

TEST_F(ClientTest, HeartbeatRepliesDecideBetweenReinitAndCarryingOn) {
  struct Case {
    const char* name;
    Reply reply;
    bool reinit;
    std::string status;  // after the failed light heartbeat
  } cases[] = {
      {"404 re-initialises", Reply::Text(404, "gone"), true, ""},
      {"500 naming 404 carries on", Reply::Text(500, "upstream said 404"), false,
       "Heartbeat failed: server returned 500: upstream said 404"},
      {"401 carries on", Reply::Text(401, "bad key"), false, "Heartbeat failed: server returned 401: bad key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv.ClearRequests();
    log::Capture logs;
    // The previous case has already stopped its client, so it can be destroyed before the new one
    // is built.
    client.reset();
    make();
    client->setWSConnected(true);  // keeps the poll timer quiet (30 s)
    start();
    ASSERT_TRUE(waitCount("POST", "/client/init", 1));
    idle();
    // A one-off reply: in the carry-on cases, the second light heartbeat gets the server's normal
    // reply, so the status goes back to Connected.
    srv.Script("POST", "/client/heartbeat/light", tc.reply);
    clock.Advance(30s);  // light tick and poll timer together
    if (tc.reinit) {
      ASSERT_TRUE(waitCount("POST", "/client/init", 2));
      EXPECT_TRUE(logs.Contains("[WARN]  Light heartbeat 404 — re-initialising"));
      // A heavy heartbeat would have been due at the same tick; none was sent, so the loop
      // returned to init first.
      EXPECT_EQ(count("POST", "/client/heartbeat/heavy"), 0u);  // the loop returned at once
    } else {
      ASSERT_TRUE(sawStatus(false, tc.status));
      idle();
      clock.Advance(30s);  // the loop went on
      ASSERT_TRUE(waitCount("POST", "/client/heartbeat/light", 2));
      ASSERT_TRUE(waitStatus(true, "Connected"));
      EXPECT_EQ(count("POST", "/client/init"), 1u);
      // substr(18) drops "Heartbeat failed: ", which is 18 characters, so the log line reads
      // "Light heartbeat failed: server returned ...".
      EXPECT_TRUE(logs.Contains("[WARN]  Light heartbeat failed: " + tc.status.substr(18)));
    }
    stop();
  }
}

TEST_F(ClientTest, HeavyHeartbeatFollowsTheFirstEventThenEveryMinute) {
  start();
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  idle();
  EXPECT_EQ(count("POST", "/client/heartbeat/heavy"), 0u);
  tick10();  // first event: the poll while the WebSocket is down
  ASSERT_TRUE(waitCount("POST", "/client/heartbeat/heavy", 1));
  // The polls at 20, 30, 40 and 50 s plus the one at 10 s make five job polls; the light heartbeat
  // fires at 30 s.
  tick10(4);  // to 50 s: polls and one light tick, no heavy one
  ASSERT_TRUE(waitCount("POST", "/client/heartbeat/light", 1));
  EXPECT_EQ(jobPolls, 5);
  EXPECT_EQ(count("POST", "/client/heartbeat/heavy"), 1u);
  tick10();  // 60 s
  ASSERT_TRUE(waitCount("POST", "/client/heartbeat/heavy", 2));

  // Each run of the loop starts with a heavy heartbeat after its first event.
  client->TriggerReconnect();
  ASSERT_TRUE(waitCount("POST", "/client/init", 2));
  idle();
  // Just after the reinit, no new heavy heartbeat has been sent; one follows the next event.
  EXPECT_EQ(count("POST", "/client/heartbeat/heavy"), 2u);
  tick10();
  ASSERT_TRUE(waitCount("POST", "/client/heartbeat/heavy", 3));

  // The heavy body: the figures and the snapshot; no getter, no record.
  auto heavy = srv.RequestsTo("POST", "/client/heartbeat/heavy");
  json::Value b = bodyOf(heavy[0]);
  EXPECT_EQ(b["computer_id"], 1);
  EXPECT_EQ(b["printQueue"], "[]");
  EXPECT_EQ(b["systemStats"]["networkType"], "ethernet");
  EXPECT_FALSE(b.contains("wsStatus"));
  EXPECT_FALSE(b.contains("scaleStatus"));
  EXPECT_FALSE(b.contains("dimensionStatus"));
}

TEST_F(ClientTest, HeavyHeartbeatCarriesTheGettersAndFeedsTheWeightSwitch) {
  make();
  std::vector<bool> pushed;
  StopFirst guard{this};
  // Getters and the pusher are set before start, so the first init and the first heartbeat already
  // use them.
  client->SetWSStatusGetter([] { return WSStatus{true, true, 8181, 2}; });
  client->SetScaleStatusGetter([] { return ScaleStatus{true, "QARV-K7"}; });
  client->SetScaleWeightPusher([&](bool on) {
    std::lock_guard lk(mu);
    pushed.push_back(on);
  });
  // The init reply says the scale is listening, so init pushes true; the heavy reply below says
  // false, which pushes false.
  srv.SetScaleListening(true);
  start();
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  idle();
  srv.Always("POST", "/client/heartbeat/heavy", Reply::JSON(200, "{\"scaleListening\":false}"));
  clock.Advance(10s);
  ASSERT_TRUE(waitCount("POST", "/client/heartbeat/heavy", 1));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return pushed.size() == 2;
  }));
  EXPECT_EQ(pushed, (std::vector<bool>{true, false}));  // init's, then the heartbeat's
  json::Value b = bodyOf(srv.RequestsTo("POST", "/client/heartbeat/heavy")[0]);
  EXPECT_FALSE(b.contains("dimensionStatus"));
  // The statuses as written, in their records' key order.
  auto raw = srv.RequestsTo("POST", "/client/heartbeat/heavy")[0].body;
  // Checks the raw text, since key order follows the fields of each status record.
  EXPECT_NE(raw.find(R"("wsStatus":{"running":true,"healthy":true,"port":8181,"connections":2})"), std::string::npos)
      << raw;
  EXPECT_NE(raw.find(R"("scaleStatus":{"connected":true,"name":"QARV-K7"})"), std::string::npos) << raw;
  EXPECT_LT(raw.find("\"scaleStatus\""), raw.find("\"systemStats\""));
}

TEST_F(ClientTest, TheSelectionChoosesWhichPrintersAreSent) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> selected;
    std::string printers;  // the body's printers
  } cases[] = {
      {"no selection", std::nullopt,
       R"([{"name":"Zebra","default":false,"capabilities":{}},{"name":"Label","default":true,"capabilities":{}},)"
       R"({"name":"Office","default":false,"capabilities":{}}])"},
      {"empty selection", std::vector<std::string>{}, ""},
      {"two selected, list order kept", std::vector<std::string>{"Zebra", "Office", "Gone"},
       R"([{"name":"Zebra","default":false,"capabilities":{}},{"name":"Office","default":false,"capabilities":{}}])"},
      {"none left", std::vector<std::string>{"Gone"}, "null"},
  };
  // An empty selection is expected to behave like no selection and send every printer.
  cases[1].printers = cases[0].printers;
  printers.Set({P("Zebra"), P("Label", true), P("Office")});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The selection is written to the config before each client is started.
    ASSERT_FALSE(config::Update([&](config::Config& c) { c.SelectedPrinters = tc.selected; }));
    srv.ClearRequests();
    // A fresh client runs init and its first printer sync again.
    client.reset();
    start();
    ASSERT_TRUE(waitCount("POST", "/client/printers/sync", 1));
    auto sync = srv.RequestsTo("POST", "/client/printers/sync")[0];
    // The exact body: computer_id first, then printers.
    EXPECT_EQ(sync.body, R"({"computer_id":1,"printers":)" + tc.printers + "}");
    stop();
  }
}

TEST_F(ClientTest, PrinterChangesAreSyncedAtTheNextLightTick) {
  log::Capture logs;
  client.reset();
  make();
  client->setWSConnected(true);  // only the 30 s timers run
  start();
  ASSERT_TRUE(waitCount("POST", "/client/printers/sync", 1));
  idle();
  // One 30 s step: waiting for its light heartbeat, then for idle, means that tick's work has
  // finished.
  auto tick = [&] {
    size_t lights = count("POST", "/client/heartbeat/light");
    clock.Advance(30s);
    ASSERT_TRUE(waitCount("POST", "/client/heartbeat/light", lights + 1));
    idle();
  };
  // The printers array of the i-th sync request; at() throws if that request is missing.
  auto printersSent = [&](size_t i) {
    return bodyOf(srv.RequestsTo("POST", "/client/printers/sync").at(i))["printers"];
  };

  // Only the default moved: no sync (checked after the next tick, when the
  // loop has surely finished this one).
  printers.Set({P("Label"), P("Office", true)});
  tick();
  tick();
  EXPECT_EQ(count("POST", "/client/printers/sync"), 1u);

  // A new printer whose sync fails is tried again at the next tick.
  printers.Set({P("Label"), P("Office", true), P("New")});
  // Only the next sync fails with 500; the retry gets the server's normal reply.
  srv.Script("POST", "/client/printers/sync", Reply::Text(500, "busy"));
  tick();
  ASSERT_TRUE(waitCount("POST", "/client/printers/sync", 2));
  ASSERT_TRUE(Eventually([&] { return logs.Contains("[ERROR] Printer sync failed: server returned 500: busy"); }));
  tick();
  ASSERT_TRUE(waitCount("POST", "/client/printers/sync", 3));
  // The retry sends all three printers, including the new one.
  EXPECT_EQ(printersSent(2).size(), 3u);
  // The server's sync reply supplies the ID for the new printer, and GetStatus exposes it.
  ASSERT_TRUE(Eventually([&] { return client->GetStatus().PrinterIDs && client->GetStatus().PrinterIDs->contains("New"); }));

  // An enumeration that fails after a good one counts as a change to no
  // printers; the next good one brings them back.
  printers.Break();
  tick();
  ASSERT_TRUE(waitCount("POST", "/client/printers/sync", 4));
  // A failed enumeration is synced as null printers.
  EXPECT_TRUE(printersSent(3).is_null());
  printers.Set({P("Label"), P("Office", true), P("New")});
  tick();
  ASSERT_TRUE(waitCount("POST", "/client/printers/sync", 5));
  EXPECT_EQ(printersSent(4).size(), 3u);
  // Two more ticks with an unchanged list send no further sync.
  tick();
  tick();
  EXPECT_EQ(count("POST", "/client/printers/sync"), 5u);
}

TEST_F(ClientTest, FailedEnumerationAtInitSendsNoPrinters) {
  // Enumeration fails before start, so the sync at init already has no printers.
  printers.Break();
  start();
  ASSERT_TRUE(waitCount("POST", "/client/printers/sync", 1));
  // Printers are null, with the default computer ID of 1.
  EXPECT_EQ(srv.RequestsTo("POST", "/client/printers/sync")[0].body, R"({"computer_id":1,"printers":null})");
}

TEST_F(ClientTest, PollingFollowsTheWebSocketAndTheAccount) {
  start();
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  idle();
  // Down: jobs and commands every 10 s.
  tick10(2);
  EXPECT_EQ(jobPolls, 2);
  ASSERT_EQ(count("GET", "/client/commands"), 2u);
  // The command poll names the computer in its query.
  EXPECT_EQ(srv.RequestsTo("GET", "/client/commands")[0].query, "computer_id=1");

  // A failed job poll shows in the status; the command poll still runs.
  pollJobsError = true;
  tick10();  // 30 s
  ASSERT_TRUE(sawStatus(false, "Polling failed: jobs list unavailable"));
  // The command poll ran even though the job poll failed.
  EXPECT_EQ(count("GET", "/client/commands"), 3u);
  pollJobsError = false;

  // Up: the timer set while down fires once more, then every 30 s, and
  // polls nothing.
  client->setWSConnected(true);
  tick10(6);  // to 90 s
  // Light heartbeats at 30, 60 and 90 s, with no job or command polls while the link is up.
  ASSERT_TRUE(waitCount("POST", "/client/heartbeat/light", 3));
  EXPECT_EQ(jobPolls, 3);
  EXPECT_EQ(count("GET", "/client/commands"), 3u);

  // A "new_jobs" notice from the WebSocket polls jobs at once.
  client->notifyNewJobs();
  ASSERT_TRUE(Eventually([&] { return jobPolls == 4; }));

  // Disabled by the server's heartbeat reply, then down: still no poll.
  srv.Always("POST", "/client/heartbeat/light", Reply::JSON(403, kDisabled403));
  srv.Always("POST", "/client/heartbeat/heavy", Reply::JSON(403, kDisabled403));
  // To 120 s, where the light and heavy heartbeats both get the disabled 403.
  tick10(3);  // 120 s: light and heavy ticks
  ASSERT_TRUE(waitCount("POST", "/client/heartbeat/light", 4));
  ASSERT_TRUE(sawStatus(false, "Company disabled — contact ZenuPrint support"));
  ASSERT_TRUE(Eventually([&] { return client->IsAccountDisabled(); }));
  client->setWSConnected(false);
  // With the link down again, the polls due at 130, 140 and 150 s still do nothing while the
  // account is disabled.
  tick10(3);  // 150 s: polls due at 130, 140 and 150
  // The heartbeats go on: the fifth light heartbeat comes at 150 s.
  ASSERT_TRUE(waitCount("POST", "/client/heartbeat/light", 5));
  EXPECT_EQ(jobPolls, 4);
  EXPECT_EQ(count("GET", "/client/commands"), 3u);
}

// The log's own lines when a poll or the first printer sync fails.
TEST_F(ClientTest, FailedPollsAndFirstSyncAreLogged) {
  log::Capture logs;
  // Only the first sync fails, which is the one at init.
  srv.Script("POST", "/client/printers/sync", Reply::Text(500, "sync down"));
  srv.Script("GET", "/client/commands", Reply::Text(503, "commands down"));
  // Every job poll fails, both from the timer and from the WebSocket notice.
  pollJobsError = true;
  start();
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  idle();
  tick10();  // the fallback poll: jobs, then commands
  ASSERT_TRUE(waitCount("GET", "/client/commands", 1));
  client->setWSConnected(true);
  client->notifyNewJobs();  // the WebSocket's notice: jobs only
  ASSERT_TRUE(Eventually([&] { return jobPolls == 2; }));
  stop();
  struct Want {
    const char* line;
    int times;
  };
  const Want wants[] = {
      {"[WARN]  Initial printer sync failed: server returned 500: sync down\n", 1},
      {"[ERROR] Poll jobs error: jobs list unavailable\n", 2},
      {"[ERROR] Poll commands error: server returned 503: commands down\n", 1},
  };
  const std::string text = logs.Text();
  for (const auto& w : wants) {
    int n = 0;
    // Counts every occurrence of the whole line; the trailing newline keeps a longer line with the
    // same text from being counted.
    for (size_t at = text.find(w.line); at != std::string::npos; at = text.find(w.line, at + 1)) n++;
    EXPECT_EQ(n, w.times) << w.line << text;
  }
}

TEST_F(ClientTest, InitKeepsEarlierValuesTheReplyLacks) {
  // The first init gives computer ID 7, the company name and one printer ID.
  srv.Script("POST", "/client/init",
             Reply::JSON(200, initReply(7, "Acme", R"(,"printerIds":{"Label":11})")));
  srv.Always("POST", "/client/printers/sync", Reply::JSON(200, "{}"));  // no map: ids stay
  start();
  ASSERT_TRUE(waitStatus(true, "Connected"));
  idle();
  // The second init reply has computer ID 0 and an empty company name; the client keeps the
  // earlier values.
  srv.Script("POST", "/client/init", Reply::JSON(200, initReply(0, "")));
  client->TriggerReconnect();
  ASSERT_TRUE(waitCount("POST", "/client/init", 2));
  // The second sync happens because computer ID 7 was kept.
  ASSERT_TRUE(waitCount("POST", "/client/printers/sync", 2));  // still has an id to sync with
  Status st = client->GetStatus();
  EXPECT_EQ(st.CompanyName, "Acme");
  EXPECT_EQ(st.ComputerID, 7);
  ASSERT_TRUE(st.PrinterIDs);
  EXPECT_EQ(*st.PrinterIDs, (PrinterIDMap{{"Label", 11}}));
  EXPECT_EQ(bodyOf(srv.RequestsTo("POST", "/client/printers/sync")[1])["computer_id"], 7);
}

TEST_F(ClientTest, InitRepliesCarryForceUpdateTheWeightSwitchAndCommands) {
  make();
  std::atomic<int> updates{0};
  // Records which thread ran each callback, so the test can check they differ.
  std::thread::id updateThread, mainThread;
  bool listening = false;
  StopFirst guard{this};
  client->SetForceUpdateCallback([&] {
    updateThread = std::this_thread::get_id();
    ++updates;
  });
  client->SetScaleWeightPusher([&](bool on) {
    mainThread = std::this_thread::get_id();
    listening = on;
  });
  // The fake server's init reply asks for a force update, reports the scale as listening and
  // carries command 5.
  srv.SetForceUpdate(true);
  srv.SetScaleListening(true);
  srv.AddCommand(5, "speed_test");
  log::Capture logs;
  start();
  ASSERT_TRUE(waitStatus(true, "Connected"));
  ASSERT_TRUE(Eventually([&] { return updates == 1; }));
  stop();
  EXPECT_NE(updateThread, mainThread);  // the callback runs on a task of its own
  EXPECT_TRUE(listening);
  // The command from the init reply reached the executeCommands hook.
  EXPECT_EQ(commands, std::vector<std::string>{"speed_test"});
  // The force-update line carries no level.
  bool bare = false;
  // An exact match, so a line with a level prefix would not count.
  for (const auto& l : logs.Lines()) bare |= l == "⬆️ Server requested force update!";
  EXPECT_TRUE(bare) << logs.Text();
  EXPECT_TRUE(logs.Contains("[INFO]  Connected to server — company: Fake Print Co (computerID: 1)"));
  EXPECT_TRUE(logs.Contains("[INFO]  Client loop shutting down"));
}

TEST_F(ClientTest, WithoutComputerIDHeartbeatsFailAndNothingIsSynced) {
  // Init succeeds, but its reply carries computer ID 0.
  srv.SetComputerID(0);
  start();
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  idle();
  tick10();
  ASSERT_TRUE(waitStatus(false, "Heartbeat failed: no computer ID — need init first"));
  tick10(2);
  ASSERT_TRUE(sawStatus(false, "Heartbeat failed: no computer ID — need init first"));
  // Job polls still run every 10 s, but every request that needs the ID is skipped: no sync, no
  // heartbeat and no command poll.
  EXPECT_EQ(jobPolls, 3);
  EXPECT_EQ(count("POST", "/client/init"), 1u);
  EXPECT_EQ(count("POST", "/client/printers/sync"), 0u);
  EXPECT_EQ(count("POST", "/client/heartbeat/light"), 0u);
  EXPECT_EQ(count("GET", "/client/commands"), 0u);
}

TEST_F(ClientTest, ExtensionsStartOnceAndEndWithRun) {
  std::atomic<int> wsLoops{0}, reconciles{0}, flushers{0};
  StopFirst guard{this};
  // The client is built by hand so the WebSocket and outbox hooks can be set.
  Options o;
  o.repo = NewHTTPServerRepository(http::Client());
  o.clock = &clock;
  o.hostname = "test-host";
  o.hooks.listPrinters = [this] { return printers.List(); };
  o.hooks.collectStats = [] { return sysinfo::Stats{}; };
  // Blocks until Run's context ends, so a second start would show up as a count above one.
  o.hooks.wsLoop = [&](const Context& ctx) {
    ++wsLoops;
    ctx.Wait();
  };
  // The reconcile hook receives the config, including the test key.
  o.hooks.reconcileOutbox = [&](const config::Config& cfg) {
    EXPECT_EQ(cfg.APIKey, kKey);
    ++reconciles;
  };
  o.hooks.outboxFlusherLoop = [&](const Context& ctx) {
    ++flushers;
    ctx.Wait();
  };
  client = New(std::move(o));
  start();
  ASSERT_TRUE(waitCount("POST", "/client/init", 1));
  idle();
  // Two reconnects make three inits in all; the extensions must still have started only once.
  for (int i = 2; i <= 3; ++i) {
    client->TriggerReconnect();
    ASSERT_TRUE(waitCount("POST", "/client/init", static_cast<size_t>(i)));
    idle();
  }
  stop();  // Run returns only after the WebSocket loop and the flusher ended
  EXPECT_EQ(wsLoops, 1);
  EXPECT_EQ(reconciles, 1);
  EXPECT_EQ(flushers, 1);
}

TEST_F(ClientTest, ScalePushesNeedAKeyAndAnEnabledAccount) {
  log::Capture logs;
  // The client is built but never started, and each push is checked right after the call returns.
  make();
  client->PushScaleEvent("connected", "QARV-K7");
  client->PushScaleWeight(1.25, "stable", "kg", "ST,GS,1.25kg");
  ASSERT_EQ(count("POST", "/client/scale-event"), 1u);
  EXPECT_EQ(srv.RequestsTo("POST", "/client/scale-event")[0].body,
            R"({"event":"connected","hostname":"test-host","name":"QARV-K7"})");
  // The weight push also needs a key and an enabled account.
  EXPECT_EQ(count("POST", "/client/scale-weight"), 1u);

  // The next scale event fails; the failure is logged as an error.
  srv.Script("POST", "/client/scale-event", Reply::Text(502, "bad gateway"));
  client->PushScaleEvent("disconnected", "QARV-K7");
  EXPECT_TRUE(logs.Contains("[ERROR] Scale event push failed: server returned 502: bad gateway"));

  // With an empty key, no scale event is sent.
  setKey("");
  client->PushScaleEvent("connected", "QARV-K7");
  setKey(kKey);
  // With the account disabled, neither the event nor the weight is sent.
  client->account().setAccountDisabled(true);
  client->PushScaleEvent("connected", "QARV-K7");
  client->PushScaleWeight(1.25, "stable", "kg", "ST,GS,1.25kg");
  // Two events reached the server: the first one and the one that got 502.
  EXPECT_EQ(count("POST", "/client/scale-event"), 2u);
  EXPECT_EQ(count("POST", "/client/scale-weight"), 1u);
}

TEST(Status, WritesTheConsoleKeysInOrder) {
  Status s;
  s.Connected = true;
  s.ServerURL = "https://cloud.example";
  s.Hostname = "host";
  s.CompanyName = "Acme";
  s.ComputerID = 7;
  s.Version = "3.3.0";
  json::Writer w;
  s.WriteJSON(w);
  // With no printer IDs, the printer_ids key is left out, and server_connected stays false by
  // default.
  EXPECT_EQ(w.str(),
            R"({"connected":true,"server_connected":false,"server_url":"https://cloud.example","hostname":"host",)"
            R"("company_name":"Acme","computer_id":7,"last_error":"","last_job":"","version":"3.3.0",)"
            R"("account_disabled":false})");
  // Inserted with b before a; the expected output has a before b, placed between computer_id and
  // last_error.
  s.PrinterIDs = std::make_shared<const PrinterIDMap>(PrinterIDMap{{"b", 2}, {"a", 1}});
  json::Writer w2;
  s.WriteJSON(w2);
  EXPECT_NE(w2.str().find(R"("computer_id":7,"printer_ids":{"a":1,"b":2},"last_error")"), std::string::npos)
      << w2.str();
}

TEST(NotFound, GoesByTheStatusNeverTheText) {
  // Only the status code counts: a wrapped 404 is still not-found, while a 500 whose text mentions
  // 404 is not.
  EXPECT_TRUE(isNotFound(http::NewStatusError(404, "server returned 404")));
  EXPECT_TRUE(isNotFound(Wrap(http::NewStatusError(404, "server returned 404"), "heartbeat")));
  EXPECT_FALSE(isNotFound(http::NewStatusError(500, "server returned 500: route 404 missing")));
  EXPECT_FALSE(isNotFound(Error::New("Post \"http://127.0.0.1:4040/client/heartbeat/light\": connection refused")));
  // An empty Error is not a not-found error.
  EXPECT_FALSE(isNotFound(Error()));
}

}  // namespace
}  // namespace zenu::client
