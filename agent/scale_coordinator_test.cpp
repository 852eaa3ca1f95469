#include "agent/scale_coordinator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "agent/config/config.h"
#include "base/json_value.h"
#include "base/log.h"
#include "testing/eventually.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/serial_pty/port_list.h"
#include "testing/serial_pty/pty_pair.h"
#include "testing/tempdir.h"
#include "testing/wstest/wsclient.h"

namespace zenu {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::PortList;
using testing::PtyPair;
using testing::Reply;

constexpr const char* kKey = "zp_scale_key";
constexpr const char* kDisabled403 = R"({"error":"account_disabled"})";

// The scale's event log without the "[15:04:05] " stamps.
std::vector<std::string> events(const scale::Scale& s) {
  std::vector<std::string> out;
  for (const auto& e : s.GetLogs()) out.push_back(e.size() > 11 ? e.substr(11) : e);
  return out;
}

int eventIndex(const scale::Scale& s, std::string_view text, int from = 0) {
  auto ev = events(s);
  for (int i = from; i < static_cast<int>(ev.size()); ++i) {
    if (ev[static_cast<size_t>(i)] == text) return i;
  }
  return -1;
}

std::string fieldOf(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->is_object() || !v->contains(key)) return "?";
  const auto& f = (*v)[key];
  return f.is_string() ? f.get<std::string>() : f.dump();
}

// The "raw" of a "scale_data" message's payload.
std::string rawOf(const std::string& msg) {
  auto v = json::Parse(msg);
  if (!v || !v->contains("payload")) return "?";
  return (*v)["payload"].value("raw", "?");
}

// Local times at a fixed offset, whatever the machine's zone; set before any
// thread starts.
const bool kZoneSet = [] {
  ::setenv("TZ", "<-03>3", 1);
  ::tzset();
  return true;
}();

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kZoneSet);
    ASSERT_FALSE(pty.Err()) << pty.Err().Message();
    ASSERT_FALSE(config::InitAt(dir.path()));
    ASSERT_FALSE(config::Update([&](config::Config& c) {
      c.ServerURL = cloud.URL();
      c.APIKey = kKey;
      c.WSEnabled = true;
      c.WSPort = 0;
    }));
    usePort(pty);

    client::Options o;
    o.repo = client::NewHTTPServerRepository(http::Client());
    o.clock = &clientClock;
    o.hostname = "test-host";
    o.hooks.listPrinters = [] { return Result<std::vector<printer::Printer>>{}; };
    o.hooks.collectStats = [] { return sysinfo::Stats{}; };
    o.hooks.collectPrintQueue = [] { return std::string("[]"); };
    cloudClient = client::New(std::move(o));

    ws = std::make_unique<wsManager>(
        [this](std::shared_ptr<wsserver::Server> s) {
          // Whether the scale was still connected when the console heard of
          // the server's change: the account switch's order.
          std::lock_guard lk(mu);
          told.emplace_back(s != nullptr, device->IsConnected());
        },
        [this](int port, TaskGroup& tasks) {
          wsserver::Options so;
          so.clock = &clock;
          so.ListPrinters = [] { return Result<std::vector<printer::Printer>>{}; };
          so.tasks = &tasks;
          so.workers = 2;
          return wsserver::Server::New(port, so);
        });
    device = std::make_unique<scale::Scale>(*ports, clock);
    coord = std::make_unique<scaleCoordinator>(*device, *ws, *cloudClient, clock);
  }

  void TearDown() override {
    stopClient();
    if (coord) coord->Shutdown();
    if (ws) ws->Stop();
    coord.reset();
    ws.reset();
    device.reset();
    cloudClient.reset();
    ::unsetenv("ZENUPRINT_SERIAL_PORTS");
  }

  // Lists the pseudo-terminal and lets a scan take it for a scale.
  void usePort(const PtyPair& p) {
    list.Plug(p.Port());
    ::setenv("ZENUPRINT_SERIAL_PORTS", p.Port().c_str(), 1);
  }

  std::string scaleName(const PtyPair& p) const { return "USB Scale (" + p.Port() + ")"; }

  void startClient() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancelClient = cancel;
    runner = std::thread([this, ctx] { cloudClient->Run(ctx); });
  }
  void stopClient() {
    if (runner.joinable()) {
      cancelClient();
      runner.join();
    }
  }

  // Sets the coordinator up and waits until the scale is connected and read.
  void setupConnected() {
    coord->Setup(rootCtx, {});
    ASSERT_TRUE(Eventually([&] { return device->IsConnected() && device->IsReading(); })) << logs.Text();
  }

  // The current local server once it listens.
  uint16_t listening() {
    auto s = ws->Server();
    if (!s || !Eventually([&] { return s->BoundPort() != 0; })) return 0;
    return s->BoundPort();
  }

  std::unique_ptr<testing::WsClient> dial() {
    auto c = testing::WsClient::Dial(listening());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().String());
    return c ? std::move(*c) : nullptr;
  }
  // Sends (un)subscribe_scale and waits for its answer, which the server sends
  // after the subscriber callback has returned.
  void scaleSub(testing::WsClient& c, bool join) {
    std::string type = join ? "subscribe_scale" : "unsubscribe_scale";
    ASSERT_FALSE(c.Send(R"({"type":")" + type + R"("})"));
    auto ok = c.ReadUntil([&](const std::string& m) { return m.find(type + "_ok") != std::string::npos; });
    ASSERT_TRUE(ok.has_value()) << type;
  }
  Result<std::string> nextScaleData(testing::WsClient& c) {
    return c.ReadUntil([](const std::string& m) { return m.find(R"("type":"scale_data")") != std::string::npos; });
  }

  std::vector<std::string> weightRaws() {
    std::vector<std::string> out;
    for (const auto& r : cloud.RequestsTo("POST", "/client/scale-weight")) out.push_back(fieldOf(r.body, "raw"));
    return out;
  }
  std::vector<std::string> scaleEvents() {
    std::vector<std::string> out;
    for (const auto& r : cloud.RequestsTo("POST", "/client/scale-event")) {
      out.push_back(fieldOf(r.body, "event") + " " + fieldOf(r.body, "name"));
    }
    return out;
  }

  log::Capture logs;
  testing::TempDir dir;
  testing::FakeCloud cloud;
  ManualClock clock;        // the scale, its coordinator and the local server
  ManualClock clientClock;  // the cloud client's heartbeats and back-off
  PtyPair pty;
  PortList list;
  std::unique_ptr<platform::SerialPorts> ports = platform::SerialPorts::WithLister(list.Lister());
  Context rootCtx = Context::Background();

  std::mutex mu;
  std::vector<std::pair<bool, bool>> told;  // (server, scale connected) per console call

  std::unique_ptr<client::Client> cloudClient;
  std::unique_ptr<wsManager> ws;
  std::unique_ptr<scale::Scale> device;
  std::unique_ptr<scaleCoordinator> coord;
  CancelFunc cancelClient;
  std::thread runner;
};

TEST_F(CoordinatorTest, ReadingsReachSubscribersOncePerChangeOrSecond) {
  setupConnected();
  EXPECT_TRUE(Eventually([&] { return scaleEvents().size() == 1; }));
  EXPECT_EQ(scaleEvents(), std::vector<std::string>{"connected " + scaleName(pty)});
  EXPECT_TRUE(logs.Contains("[INFO]  Scale connected: " + scaleName(pty) + "\n"));

  // Without a local server readings are still taken.
  ASSERT_FALSE(pty.Write("0.5kg\r\n"));
  ASSERT_TRUE(Eventually([&] {
    auto r = device->LastReading();
    return r && r->Raw == "0.5kg";
  }));

  ws->Start(0);
  auto sub = dial();
  ASSERT_TRUE(sub);
  scaleSub(*sub, true);

  // One golden message, then the throttle: a change of more than 0.0001 kg
  // is sent at once, an unchanged weight again once a second has passed
  // since the last send. Lines are told apart by their text.
  ASSERT_FALSE(pty.Write("1.25kg\n"));
  auto first = nextScaleData(*sub);
  ASSERT_TRUE(first.has_value()) << first.error().String();
  EXPECT_EQ(*first, R"({"type":"scale_data","payload":{"raw":"1.25kg","status":"stable",)"
                    R"("timestamp":"2026-01-02T00:04:05-03:00","unit":"kg","weight":{"kg":1.25},)"
                    R"("weight_scale_name":"USB Scale ()" +
                        pty.Port() + ")\"}}");

  struct Step {
    const char* line;
    Duration advance;  // on the clock, before the line is written
    bool sent;
    Duration wallStep = 0s;  // the wall clock alone, before the line is written
  } steps[] = {
      {"1.00000kg", 0s, true},      // moved by 0.25
      {"1.00005kg", 0s, false},     // moved by 0.00005
      {"1.00020kg", 0s, true},      // moved by 0.0002 from the last sent
      {"1.0002kg", 0s, false},      // unchanged within the second
      {"1.000200kg", 999ms, false}, // unchanged, 999 ms after the last send
      {"01.0002kg", 1ms, true},     // unchanged, a whole second after it
      {"1.00029kg", 0s, false},     // moved by 0.00009
      {"1.00031kg", 0s, true},      // moved by 0.00011
      {"1.00022kg", 0s, false},     // back by 0.00009
      {"1.0000kg", 0s, true},       // back by 0.00031
      // Wall-clock steps neither hold back nor hurry the resend of an
      // unchanged weight: only time that has passed counts.
      {"1.00000kg", 1s, true, -1h},  // a second after the last send, clock set back
      {"1.000kg", 0s, false, 1h},    // no time passed, clock set forward
      {"1.0kg", 1s, true},           // a second passed
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    clock.StepWall(s.wallStep);
    clock.Advance(s.advance);
    ASSERT_FALSE(pty.Write(std::string(s.line) + "\n"));
    if (s.sent) {
      // A line that should not have been sent would arrive first.
      auto m = nextScaleData(*sub);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(rawOf(*m), s.line);
    } else {
      // Taken as the last reading once it has been through the throttle.
      ASSERT_TRUE(Eventually([&] {
        auto r = device->LastReading();
        return r && r->Raw == s.line;
      }));
    }
  }
  // The cloud server never asked for weights.
  EXPECT_TRUE(weightRaws().empty());
}

TEST_F(CoordinatorTest, ReadingFollowsSubscribersAndTheCloudSwitch) {
  setupConnected();
  ws->Start(0);
  auto a = dial();
  auto b = dial();
  ASSERT_TRUE(a && b);

  // The init reply carries the cloud server's switch; the client logs its
  // connection once the switch has acted.
  auto switchOn = [this] {
    cloud.SetScaleListening(true);
    startClient();
    ASSERT_TRUE(Eventually([&] { return logs.Contains("[INFO]  Connected to server"); }));
    EXPECT_TRUE(logs.Contains("[INFO]  Server requested scale weight streaming — starting\n"));
  };
  // So does the heavy heartbeat's reply, due after 60 s; turning off acts
  // by its log line alone.
  auto switchOff = [this] {
    cloud.SetScaleListening(false);
    ASSERT_TRUE(clientClock.BlockUntil(2));
    clientClock.Advance(60s);
    ASSERT_TRUE(Eventually([&] { return logs.Contains("[INFO]  Server stopped scale weight streaming\n"); }));
  };
  // Each step acts, then the scale is read or not; while it is, a line
  // written afterwards reaches the cloud server or not.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool reading;
    bool pushed;
  } steps[] = {
      {"a subscriber joins a running read", [&] { scaleSub(*a, true); }, true, false},
      {"the last subscriber leaves", [&] { scaleSub(*a, false); }, false, false},
      {"the cloud switch turns on an idle scale", switchOn, true, true},
      {"the last subscriber leaves while the cloud listens",
       [&] {
         scaleSub(*b, true);
         scaleSub(*b, false);
       },
       false, false},
      {"a subscriber joins while the cloud listens", [&] { scaleSub(*a, true); }, true, true},
      {"the cloud switch turns off", switchOff, true, false},
      {"a subscriber joins a disconnected scale",
       [&] {
         device->Disconnect();
         scaleSub(*b, true);
       },
       false, false},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    if (HasFatalFailure()) return;
    EXPECT_EQ(device->IsReading(), s.reading);
    if (!s.reading) continue;
    // The weights differ, so both lines are sent; once the second is the last
    // reading, the first has been through its push (or not).
    std::string line = fmt::format("{}.5kg", ++n), after = fmt::format("{}.75kg", n);
    ASSERT_FALSE(pty.Write(line + "\n" + after + "\n"));
    ASSERT_TRUE(Eventually([&] {
      auto r = device->LastReading();
      return r && r->Raw == after;
    }));
    auto pushed = weightRaws();
    EXPECT_EQ(std::find(pushed.begin(), pushed.end(), line) != pushed.end(), s.pushed) << line;
  }
  // The disconnect reached the cloud server as an event.
  EXPECT_TRUE(Eventually([&] {
    auto ev = scaleEvents();
    return !ev.empty() && ev.back() == "disconnected " + scaleName(pty);
  }));
}

TEST_F(CoordinatorTest, SuspendDisconnectsAndResumeTriesTheSamePortFirst) {
  setupConnected();
  ASSERT_TRUE(Eventually([&] { return scaleEvents().size() == 1; }));

  // Disabled: reading stops and the scale disconnects at once; the client
  // keeps the disconnect event from the cloud server.
  cloudClient->account().setAccountDisabled(true);
  coord->Suspend();
  EXPECT_FALSE(device->IsConnected());
  EXPECT_FALSE(device->IsReading());
  // The event's fate is decided on the callback's own task: wait until it has run.
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains("[WARN]  Scale disconnected: " + scaleName(pty) + "\n") && device->EventsDelivered();
  }));

  // Enabled again: the same port, without a scan.
  cloudClient->account().setAccountDisabled(false);
  logs.Clear();
  coord->Resume();
  ASSERT_TRUE(Eventually([&] { return device->IsConnected() && device->IsReading(); }));
  ASSERT_TRUE(Eventually([&] { return scaleEvents().size() == 2; }));
  EXPECT_EQ(scaleEvents(), (std::vector<std::string>{"connected " + scaleName(pty), "connected " + scaleName(pty)}));
  EXPECT_TRUE(logs.Contains("] 🔌 Connecting to " + scaleName(pty) + " (serial)...\n"));
  EXPECT_FALSE(logs.Contains("Scanning"));

  // The adapter goes while suspended and another comes: the remembered port
  // fails first, then a scan finds the new one.
  coord->Suspend();
  pty.Kill();
  list.Unplug(pty.Port());
  PtyPair other;
  ASSERT_FALSE(other.Err());
  usePort(other);
  logs.Clear();
  coord->Resume();
  ASSERT_TRUE(Eventually([&] { return device->IsReading() && device->DeviceName() == scaleName(other); }))
      << logs.Text();
  const std::string text = logs.Text();
  size_t failed = text.find("] ❌ Connection failed: failed to open serial port " + pty.Port() +
                            ": no such serial port\n");
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_NE(text.find("] 🔍 Scanning for scale...\n", failed), std::string::npos) << text;
  ASSERT_FALSE(other.Write("3kg\n"));
  ASSERT_TRUE(Eventually([&] {
    auto r = device->LastReading();
    return r && r->Raw == "3kg";
  }));
}

// An account enabled again while the program shuts down leaves the port
// closed: the shutdown's disconnect is the last word.
TEST_F(CoordinatorTest, ResumeAfterShutdownDoesNothing) {
  setupConnected();
  const size_t connects = events(*device).size();
  coord->Shutdown();
  ASSERT_FALSE(device->IsConnected());
  coord->Resume();
  coord.reset();  // joins any connect the resume started
  EXPECT_FALSE(device->IsConnected()) << logs.Text();
  EXPECT_EQ(eventIndex(*device, "✅ Connected to " + scaleName(pty), int(connects)), -1) << logs.Text();
  EXPECT_EQ(eventIndex(*device, "🔍 Scanning for scale...", int(connects)), -1) << logs.Text();
}

TEST_F(CoordinatorTest, SuspendedBeforeSetupTheFirstResumeScans) {
  coord->Suspend();
  coord->Setup(rootCtx, {});
  EXPECT_FALSE(device->IsConnected());
  coord->Resume();
  ASSERT_TRUE(Eventually([&] { return device->IsConnected() && device->IsReading(); }));
  auto ev = events(*device);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0], "🔍 Scanning for scale...");
}

TEST_F(CoordinatorTest, SuspendWhileConnectingLeavesTheScaleDisconnected) {
  list.Hold();  // the scan's listing waits
  coord->Setup(rootCtx, {});
  ASSERT_TRUE(list.WaitHeld());
  coord->Suspend();
  list.Release();
  // The connect goes through, then is undone.
  ASSERT_TRUE(Eventually([&] { return eventIndex(*device, "🔌 Disconnected from " + scaleName(pty)) >= 0; }))
      << logs.Text();
  EXPECT_GE(eventIndex(*device, "✅ Connected to " + scaleName(pty)), 0);
  EXPECT_FALSE(device->IsConnected());
  EXPECT_FALSE(device->IsReading());
}

TEST_F(CoordinatorTest, NoScaleIsLoggedOnceAndTheConsoleConnectStartsReading) {
  list.Unplug(pty.Port());
  scale::Scale* given = nullptr;
  std::function<void()> onConsoleConnect;
  coord->Setup(rootCtx, ScaleConsole{[&](scale::Scale* s) { given = s; },
                                     [&](std::function<void()> f) { onConsoleConnect = std::move(f); }});
  ASSERT_TRUE(Eventually([&] { return logs.Contains("[WARN]  Scale scan: no scale device found\n"); }));
  EXPECT_EQ(clock.Pending(), 0u);  // nothing waits to try again
  EXPECT_EQ(given, device.get());
  ASSERT_TRUE(onConsoleConnect);

  // The console connects a port the operator chose, then hands over.
  list.Plug(pty.Port());
  ASSERT_FALSE(device->ConnectToPort(pty.Port()));
  EXPECT_FALSE(device->IsReading());
  onConsoleConnect();
  EXPECT_TRUE(device->IsReading());
  const std::string text = logs.Text();
  EXPECT_EQ(text.find("Scale scan: "), text.rfind("Scale scan: "));
}

TEST_F(CoordinatorTest, ScaleModelIsAppliedOnlyWhenConfigured) {
  struct Case {
    const char* model;
    const char* unit;
    const char* wantModel;
    const char* wantUnit;
    double wantKg;
  } cases[] = {
      {"", "kg", "QARV-K7", "g", 1.5},
      {"QARV-K7", "kg", "QARV-K7", "kg", 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ASSERT_FALSE(config::Update([&](config::Config& cfg) {
      cfg.ScaleModel = c.model;
      cfg.ScaleDefaultUnit = c.unit;
    }));
    // A scale and coordinator of their own, never given a server or a
    // running client.
    scale::Scale s(*ports, clock);
    {
      scaleCoordinator sc(s, *ws, *cloudClient, clock);
      sc.Setup(rootCtx, {});
      ASSERT_TRUE(Eventually([&] { return s.IsReading(); }));
      ASSERT_FALSE(pty.Write("1500\n"));
      ASSERT_TRUE(Eventually([&] { return s.LastReading().has_value(); }));
      EXPECT_GE(eventIndex(s, std::string("📊 Started reading weight data (model: ") + c.wantModel + ")"), 0);
      EXPECT_EQ(s.LastReading()->Unit, c.wantUnit);
      EXPECT_EQ(s.LastReading()->WeightKg, c.wantKg);
      sc.Shutdown();
    }
  }
}

TEST_F(CoordinatorTest, AccountStateSuspendsAndResumesInOrder) {
  std::vector<bool> dimension;  // guarded by mu
  auto dimensionCalls = [&] {
    std::lock_guard lk(mu);
    return dimension.size();
  };
  cloudClient->SetAccountDisabledCallback([&](bool disabled) {
    applyAccountState(disabled, *ws, *coord, [&](bool suspended) {
      // Last: the local server and the scale have already followed.
      EXPECT_EQ(ws->Server() != nullptr, !suspended);
      if (suspended) {
        EXPECT_FALSE(device->IsConnected());
      }
      std::lock_guard lk(mu);
      dimension.push_back(suspended);
    });
  });
  ws->Start(0);
  ASSERT_NE(listening(), 0);
  setupConnected();
  {
    std::lock_guard lk(mu);
    told.clear();
  }

  cloud.Always("POST", "/client/init", Reply::JSON(403, kDisabled403));
  startClient();
  ASSERT_TRUE(Eventually([&] { return cloudClient->IsAccountDisabled() && dimensionCalls() == 1; }));
  EXPECT_EQ(ws->Server(), nullptr);
  EXPECT_FALSE(device->IsConnected());
  {
    // The server went while the scale was still connected.
    std::lock_guard lk(mu);
    EXPECT_EQ(told, (std::vector<std::pair<bool, bool>>{{false, true}}));
  }

  // The next init, 1 s later, succeeds: the server first, then the scale.
  cloud.Always("POST", "/client/init", Reply::JSON(200, R"({"status":"ok","computerId":1,"companyName":"Co"})"));
  ASSERT_TRUE(clientClock.BlockUntil(1));
  clientClock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !cloudClient->IsAccountDisabled() && dimensionCalls() == 2; }));
  EXPECT_NE(ws->Server(), nullptr);
  ASSERT_TRUE(Eventually([&] { return device->IsConnected() && device->IsReading(); }));
  const std::string text = logs.Text();
  size_t started = text.find("[INFO]  Starting WebSocket server on port 0\n");
  ASSERT_NE(started, std::string::npos);
  EXPECT_LT(started, text.find("🔌 Connecting to " + scaleName(pty), started));
  std::lock_guard lk(mu);
  EXPECT_EQ(dimension, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zenu
