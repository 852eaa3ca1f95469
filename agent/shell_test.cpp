// The shell's wiring in this process: the real console, WebSocket manager,
// scale coordinator on a pseudo-terminal and Coordinator on the simulated
// camera the program carries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/config/config.h"
#include "agent/dimension_setup.h"
#include "agent/server/server.h"
#include "agent/shell.h"
#include "agent/updater/updater.h"
#include "base/file.h"
#include "base/log.h"
#include "testing/eventually.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/free_port.h"
#include "testing/raw_conn.h"
#include "testing/scene/sim_coordinator.h"
#include "testing/serial_pty/port_list.h"
#include "testing/serial_pty/pty_pair.h"
#include "testing/tempdir.h"
#include "testing/wstest/wsclient.h"

namespace zenu {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using json = nlohmann::json;

std::string typeOf(const std::string& msg) {
  json v = json::parse(msg, nullptr, false);
  return v.is_object() ? v.value("type", "") : "";
}

// Holds a lidar console socket open, as the bench console's live socket does.
struct HeldSocket : net::WsEvents {
  void OnMessage(std::string, bool) override {}
  void OnClose(const net::CloseInfo&) override {}
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.Err()) << pty.Err().Message();
    ASSERT_FALSE(config::InitAt(dir.path()));
    wsPort = testing::FreePort();
    ASSERT_FALSE(config::Update([&](config::Config& c) {
      c.ServerURL = cloud.URL();
      c.APIKey = "zp_shell_key";
      c.WSPort = wsPort;
    }));
    list.Plug(pty.Port());
    ::setenv("ZENUPRINT_SERIAL_PORTS", pty.Port().c_str(), 1);

    client::Options o;
    o.repo = client::NewHTTPServerRepository(http::Client());
    o.clock = &clientClock;
    o.hostname = "shell-host";
    o.hooks.listPrinters = [] { return Result<std::vector<printer::Printer>>{}; };
    o.hooks.collectStats = [] { return sysinfo::Stats{}; };
    o.hooks.collectPrintQueue = [] { return std::string("[]"); };
    cloudClient = client::New(std::move(o));
    up = updater::New();
    auto w = server::New("127.0.0.1:0", cloudClient.get(), up.get(),
                         server::Deps{.listPrinters = [] { return Result<std::vector<printer::Printer>>{}; },
                                      .clock = &consoleClock});
    ASSERT_TRUE(w) << w.error();
    web = std::move(*w);
    ws = std::make_unique<wsManager>(
        [this](std::shared_ptr<wsserver::Server> s) { web->SetWSServer(std::move(s)); },
        [this](int port, TaskGroup& tasks) {
          wsserver::Options so;
          so.clock = &clock;
          so.ListPrinters = [] { return Result<std::vector<printer::Printer>>{}; };
          so.tasks = &tasks;
          so.workers = 2;
          return wsserver::Server::New(port, so);
        });
    device = std::make_unique<scale::Scale>(*ports, clock);
    scales = std::make_unique<scaleCoordinator>(*device, *ws, *cloudClient, clock);
    std::tie(rootCtx, cancelRoot) = WithCancel(Context::Background());
  }

  void TearDown() override {
    if (!stopped) shutdown();
    if (consoleTask.joinable()) consoleTask.join();
    dim.reset();
    scales.reset();
    device.reset();
    ws.reset();
    web.reset();
    ::unsetenv("ZENUPRINT_SERIAL_PORTS");
  }

  // The Coordinator as the shell sets it up, on the simulated camera's table
  // at 800 mm; a clock given stands for the real one.
  void setupDim(Clock* dimClock = nullptr) {
    dimension::Coordinator::Options o;
    o.library = sim.library();
    o.executableDir = sim.exe.path();
    o.clock = dimClock;
    dim = setupDimension(*web, *ws, *cloudClient, std::move(o)).coordinator;
    ASSERT_NE(dim, nullptr);
  }
  // Connected, without the time filter so that frames settle quickly.
  void connectCamera() {
    dimension::FilterConfig f = dimension::DefaultFilterConfig();
    f.time_enabled = false;
    dim->SetFilters(f);
    ASSERT_FALSE(dim->Connect()) << ::testing::PrintToString(dim->GetLogs());
  }

  void serveConsole() {
    ASSERT_FALSE(web->Listen());
    consoleTask = std::thread([this] { (void)web->Start(); });
  }
  void connectScale() {
    scales->Setup(rootCtx, {});
    ASSERT_TRUE(Eventually([&] { return device->IsConnected() && device->IsReading(); })) << logs.Text();
  }
  // Starts the local server on the configured port and answers the port it
  // bound. That port was picked by binding and closing, so another process may
  // have taken it since: the server's "address already in use" then means
  // picking another one (the test's own choice of port, not the program's
  // behaviour); any other failure is the test's.
  uint16_t startWS() {
    for (;;) {
      const size_t failures = countOf("WebSocket server error: "), taken = countOf("address already in use");
      ws->Start(wsPort);
      auto s = ws->Server();
      if (!s) return 0;
      // Against a hang only: the server either binds or says why not.
      if (!Eventually([&] { return s->BoundPort() != 0 || countOf("WebSocket server error: ") > failures; }, 120s)) {
        return 0;
      }
      if (s->BoundPort() != 0) return s->BoundPort() == wsPort ? s->BoundPort() : 0;
      if (countOf("address already in use") == taken) return 0;
      wsPort = testing::FreePort();
      if (config::Update([&](config::Config& c) { c.WSPort = wsPort; })) return 0;
    }
  }
  size_t countOf(const std::string& text) {
    const std::string all = logs.Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::unique_ptr<testing::WsClient> dial(uint16_t port, testing::WsDialOptions o = {}) {
    auto c = testing::WsClient::Dial(port, std::move(o));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().String());
    return c ? std::move(*c) : nullptr;
  }
  // Subscribes and waits for the answer.
  static void subscribe(testing::WsClient& c, const std::string& what) {
    ASSERT_FALSE(c.Send(R"({"type":"subscribe_)" + what + "\"}"));
    ASSERT_TRUE(c.ReadUntil([&](const std::string& m) { return typeOf(m) == "subscribe_" + what + "_ok"; }));
  }
  static Error askBox(testing::WsClient& c, const std::string& order, int delay = 0) {
    json req = {{"type", "boxmeasure"}, {"payload", {{"order_number", order}, {"delay", delay}}}};
    return c.Send(req.dump());
  }
  static Result<json> boxResult(testing::WsClient& c, std::chrono::milliseconds limit = 30s) {
    auto m = c.ReadUntil([](const std::string& s) { return typeOf(s) == "boxmeasure_result"; }, limit);
    if (!m) return Fail(m.error());
    return json::parse(*m)["payload"];
  }

  void shutdown() {
    stopped = true;
    shutdownServices(ShutdownTargets{
        .cancelRoot = cancelRoot, .scale = scales.get(), .dimension = dim.get(), .ws = ws.get(), .web = web.get()});
  }

  log::Capture logs;
  testing::TempDir dir;
  testing::FakeCloud cloud;
  ManualClock clock;         // the scale and the local server
  ManualClock clientClock;   // the cloud client
  ManualClock consoleClock;  // the console, and so its shutdown limit
  testing::PtyPair pty;
  testing::PortList list;
  std::unique_ptr<platform::SerialPorts> ports = platform::SerialPorts::WithLister(list.Lister());
  testing::SimCamera sim{R"({"table_mm": 800})"};
  int wsPort = 0;
  Context rootCtx = Context::Background();
  CancelFunc cancelRoot;

  std::unique_ptr<client::Client> cloudClient;
  std::unique_ptr<updater::Updater> up;
  std::unique_ptr<server::Server> web;
  std::unique_ptr<wsManager> ws;
  std::unique_ptr<scale::Scale> device;
  std::unique_ptr<scaleCoordinator> scales;
  std::shared_ptr<dimension::Coordinator> dim;
  std::thread consoleTask;
  bool stopped = false;
};

// A request half sent to the console holds the shutdown until the console's
// clock has passed the limit; then the console is closed all the same.
TEST_F(ShellTest, HalfSentRequestHoldsTheShutdownForTheLimit) {
  setupDim();
  serveConsole();
  testing::RawConn half(web->BoundPort());
  ASSERT_FALSE(half.Err()) << half.Err().Message();
  const std::string ask = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_FALSE(half.Send(ask + "\r\n"));
  ASSERT_TRUE(half.ReadUntil("}\n", 10s).has_value());  // taken and answered once
  ASSERT_FALSE(half.Send(ask));

  auto done = std::async(std::launch::async, [this] { shutdown(); });
  ASSERT_TRUE(consoleClock.BlockUntil(1));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(logs.Contains("ZenuPrint Client stopped"));
  consoleClock.Advance(kConsoleShutdownLimit - 1ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  consoleClock.Advance(1ms);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(logs.Contains("[INFO]  ZenuPrint Client stopped\n"));
  EXPECT_TRUE(half.ReadAll(10s).has_value()) << "the connection is closed";
}

// Disabled: the local server goes, the scale's port is closed and the camera
// refuses to connect; enabled: all of it comes back.
TEST_F(ShellTest, AccountStateSuspendsAndResumesEveryService) {
  ASSERT_FALSE(config::Update([](config::Config& c) { c.WSEnabled = true; }));
  setupDim();
  connectScale();
  ASSERT_NE(startWS(), 0);
  auto local = dial(ws->Server()->BoundPort());
  ASSERT_TRUE(local);

  applyAccountState(true, *ws, *scales, dim.get());
  EXPECT_EQ(ws->Server(), nullptr);
  EXPECT_TRUE(local->WaitEnd().has_value());
  EXPECT_FALSE(device->IsConnected());
  zenu::Error refused = dim->Connect();
  EXPECT_EQ(dimension::ErrorCode(refused), "suspended") << refused;
  EXPECT_EQ(dimension::ErrorCode(dim->Measure().error()), "suspended");
  EXPECT_EQ(dimensionWSURL(*ws), "");
  // The pseudo-terminal's other end is free again.
  EXPECT_TRUE(logs.Contains("🔌 Disconnected from USB Scale (" + pty.Port() + ")"));

  applyAccountState(false, *ws, *scales, dim.get());
  ASSERT_NE(ws->Server(), nullptr);
  ASSERT_TRUE(Eventually([&] { return ws->Server()->IsRunning(); }));
  EXPECT_EQ(dimensionWSURL(*ws), "ws://127.0.0.1:" + std::to_string(wsPort));
  ASSERT_TRUE(Eventually([&] { return device->IsConnected() && device->IsReading(); })) << logs.Text();
  ASSERT_FALSE(pty.Write("1500\r\n"));
  ASSERT_TRUE(Eventually([&] { return device->LastReading().has_value(); }));
  // The camera is no longer refused: it is simply not connected yet.
  EXPECT_EQ(dimension::ErrorCode(dim->Measure().error()), "not_connected");
  const std::string text = logs.Text();
  EXPECT_LT(text.find("[INFO]  dimension: Paused: company disabled\n"),
            text.find("[INFO]  dimension: Resumed: company enabled\n"));
}

// The dimension keys of config.json as the Coordinator takes them.
TEST_F(ShellTest, DimensionSettingsFromTheConfiguration) {
  const std::string file = (dir.path() / "a-file").string();
  ASSERT_FALSE(fs::WriteFile(file, "x"));
  const std::string saved = (dir.path() / "saved").string();
  struct Case {
    std::string name, config, warn;
    dimension::FilterConfig filters = dimension::DefaultFilterConfig();
    std::pair<std::string, bool> save = {"", false};
    int days = 30;
    bool presetsOn = false;
    double tol = 20;
    size_t presets = 0;
    std::pair<bool, bool> pcd = {false, true};
    std::pair<bool, std::string> webhook = {false, ""};
  };
  const std::vector<Case> cases = {
      {.name = "absent keys", .config = "{}"},
      {.name = "one filter key",
       .config = R"({"dimension_filter_config": "{\"median_enabled\": true}"})",
       .filters = dimension::FilterConfig{.median_enabled = true}},
      {.name = "filter text not JSON", .config = R"({"dimension_filter_config": "x"})"},
      {.name = "tolerance 0",
       .config = R"({"dimension_presets_enabled": true, "dimension_preset_tolerance_mm": 0})",
       .warn = "[WARN]  Dimension box presets ignored: "},
      {.name = "point clouds without a folder", .config = R"({"dimension_save_pcd": true})"},
      {.name = "unusable folder",
       .config = json{{"dimension_save_dir", file + "/saved"}, {"dimension_save_pcd", true}}.dump(),
       .warn = "[WARN]  Dimension save folder unusable, saving off: "},
      {.name = "days out of range", .config = R"({"dimension_save_days": -1})",
       .warn = "[WARN]  Dimension save days ignored: "},
      {.name = "everything set",
       .config = json{{"dimension_save_dir", saved},
                      {"dimension_save_pcd", true},
                      {"dimension_save_days", 7},
                      {"dimension_pcd_ws", false},
                      {"dimension_pcd_webhook", true},
                      {"dimension_webhook_enabled", true},
                      {"dimension_webhook_url", "http://127.0.0.1:9/hook"},
                      {"dimension_presets_enabled", true},
                      {"dimension_preset_tolerance_mm", 5},
                      {"dimension_presets", json::array({{{"alias", "S"}, {"width_mm", 100}, {"length_mm", 200},
                                                          {"height_mm", 50}}})}}
                     .dump(),
       .save = {saved, true},
       .days = 7,
       .presetsOn = true,
       .tol = 5,
       .presets = 1,
       .pcd = {true, false},
       .webhook = {true, "http://127.0.0.1:9/hook"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    ASSERT_FALSE(fs::WriteFile(home.path() / "config.json", c.config));
    ASSERT_FALSE(config::InitAt(home.path()));
    logs.Clear();
    setupDim();
    EXPECT_EQ(dim->GetFilters(), c.filters);
    EXPECT_EQ(dim->GetSaveSettings(), c.save);
    EXPECT_EQ(dim->GetSaveDays(), c.days);
    const dimension::PresetSettings p = dim->GetPresets();
    EXPECT_EQ(p.Enabled, c.presetsOn);
    EXPECT_EQ(p.TolMM, c.tol);
    EXPECT_EQ(p.Presets.size(), c.presets);
    EXPECT_EQ(dim->GetPcdSettings(), c.pcd);
    EXPECT_EQ(dim->GetWebhookConfig(), c.webhook);
    std::vector<std::string> warned;
    for (const auto& line : logs.Lines()) {
      if (line.starts_with("[WARN]")) warned.push_back(line);
    }
    if (c.warn.empty()) {
      EXPECT_TRUE(warned.empty()) << ::testing::PrintToString(warned);
    } else {
      ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
      EXPECT_TRUE(warned[0].starts_with(c.warn)) << warned[0];
    }
    dim->Shutdown();
    dim.reset();
  }
}

// An order number that holds a line feed stays on one log line, wherever it
// reaches the log; the reply keeps it as sent.
TEST_F(ShellTest, OrderNumbersReachTheLogEscaped) {
  ManualClock dimClock;
  setupDim(&dimClock);
  auto asker = dial(startWS());
  ASSERT_TRUE(asker);
  const std::string order = "A\n[ERROR] x";
  ASSERT_FALSE(askBox(*asker, order, 1));
  ASSERT_TRUE(dimClock.BlockUntil(1));  // the order's delay
  dimClock.Advance(1s);
  auto r = boxResult(*asker);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value("order_number", ""), order);
  EXPECT_EQ(r->value("error_code", ""), "not_connected");

  EXPECT_TRUE(logs.Contains("[INFO]  WS boxmeasure: order=A\\n[ERROR] x delay=1\n"));
  EXPECT_TRUE(logs.Contains("[INFO]  dimension: Order A\\n[ERROR] x: waiting 1 seconds...\n"));
  EXPECT_TRUE(logs.Contains("[INFO]  WS boxmeasure A\\n[ERROR] x: "));
  for (const auto& line : logs.Lines()) EXPECT_FALSE(line.starts_with("[ERROR] x")) << logs.Text();
}

// From request to answer over the simulated camera, one connection for all of it
// (warming a simulated camera up is slow under the sanitizers): a failure
// answers only the asker; a box placed on the calibrated table gives the
// asker's own "boxmeasure_result", "dimension_data" to a subscriber and the
// size stream; with the local server off nothing is sent. Then, with a local
// client and a lidar console socket open, the shutdown goes through in its
// order without waiting on the console's clock.
TEST_F(ShellTest, MeasuresABoxForALocalClientThenShutsDownInOrder) {
  setupDim();
  connectCamera();
  connectScale();
  uint16_t port = startWS();
  EXPECT_EQ(dimensionWSURL(*ws), "ws://127.0.0.1:" + std::to_string(wsPort));
  auto asker = dial(port);
  auto sub = dial(port);
  auto live = dial(port);
  ASSERT_TRUE(asker && sub && live);
  subscribe(*sub, "dimension");
  subscribe(*live, "boxmeasure_live");

  // Not calibrated: the asker's error, nothing for subscribers (whose pong
  // comes after anything sent to them before).
  ASSERT_FALSE(askBox(*asker, "A-100"));
  auto failed = boxResult(*asker);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->value("status", ""), "error");
  EXPECT_EQ(failed->value("error_code", ""), "not_calibrated");
  EXPECT_EQ(failed->value("order_number", ""), "A-100");
  std::vector<std::string> seen;
  ASSERT_FALSE(sub->Send(R"({"type":"ping"})"));
  ASSERT_TRUE(sub->ReadUntil([&](const std::string& m) {
    seen.push_back(typeOf(m));
    return seen.back() == "pong";
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"pong"});
  EXPECT_TRUE(logs.Contains("[INFO]  WS boxmeasure: order=A-100 delay=0\n"));
  EXPECT_TRUE(logs.Contains("[INFO]  WS boxmeasure A-100: "));
  EXPECT_FALSE(logs.Contains("Dimension broadcast"));

  // Server off: the console's measurement still happens; nothing is sent.
  ws->Stop();
  EXPECT_EQ(dimensionWSURL(*ws), "");
  auto cal = dim->Calibrate();
  ASSERT_TRUE(cal && *cal && (*cal)->Status != "error") << ::testing::PrintToString(dim->GetLogs());
  // The simulator's box: its top covers the middle 30 % of the columns and
  // 25 % of the rows, 150 mm above the table.
  sim.control(R"({"op": "place_box", "x": 0.5, "y": 0.5, "width": 0.3, "length": 0.25, "height_mm": 150})");
  const auto k = testing::camera::KnownUnitCalibration(0, 640);
  const double across = 0.3 * 640 / k.Fx * 650, along = 0.25 * 480 / k.Fy * 650;
  // The brighter box makes auto exposure step and start its frames afresh:
  // measured once the live loop shows it steady, at the first request.
  const Result<dimension::MeasurementPtr> m = testing::MeasurePlaced(*dim);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ((*m)->Status, "ok") << (*m)->ErrorCode << ": " << (*m)->Message;
  EXPECT_FALSE(logs.Contains("Dimension broadcast"));

  // Server on again: the asker's own result, the subscribers' copies.
  port = startWS();
  asker = dial(port);
  sub = dial(port);
  live = dial(port);
  ASSERT_TRUE(asker && sub && live);
  subscribe(*sub, "dimension");
  subscribe(*live, "boxmeasure_live");
  // The box has not moved: once the live loop, kept running, shows it steady,
  // the client's one request is answered.
  json r;
  {
    testing::SteadyLive running(*dim);
    auto steady = running.Wait();
    ASSERT_TRUE(steady) << steady.error();
    ASSERT_FALSE(askBox(*asker, "E2E-1"));
    auto got = boxResult(*asker);
    ASSERT_TRUE(got) << got.error();
    r = *got;
  }
  ASSERT_EQ(r.value("status", ""), "ok") << r.dump();
  EXPECT_EQ(r.value("order_number", ""), "E2E-1");
  EXPECT_NEAR(r["measured_length_mm"].get<double>(), std::max(across, along), 3);
  EXPECT_NEAR(r["measured_width_mm"].get<double>(), std::min(across, along), 3);
  EXPECT_NEAR(r["measured_height_mm"].get<double>(), 150, 3);

  auto data = sub->ReadUntil([](const std::string& msg) { return typeOf(msg) == "dimension_data"; }, 10s);
  ASSERT_TRUE(data) << data.error();
  const json d = json::parse(*data)["payload"];
  EXPECT_EQ(d.value("order_number", ""), "E2E-1");
  EXPECT_EQ(d["measured_height_mm"], r["measured_height_mm"]);
  EXPECT_TRUE(d.contains("pcd")) << "point clouds go to local clients by default";
  EXPECT_TRUE(logs.Contains("[INFO]  Dimension broadcast: "));
  auto stream = live->ReadUntil([](const std::string& msg) { return typeOf(msg) == "boxmeasure_live"; }, 30s);
  ASSERT_TRUE(stream) << stream.error();

  // The shutdown, with sockets open.
  web->SetLidarPage(std::make_shared<server::LidarPage>(server::LidarPage{
      .http = [](const net::Request&) { return net::Response{200, "text/plain", "lidar"}; },
      .ws = [](std::shared_ptr<net::WsConn>, const net::Request&) { return std::make_shared<HeldSocket>(); }}));
  serveConsole();
  auto local = dial(port);
  ASSERT_TRUE(local);
  auto lidar = dial(web->BoundPort(), {.path = "/lidar/api/live"});
  ASSERT_TRUE(lidar);
  logs.Clear();
  auto done = std::async(std::launch::async, [this] { shutdown(); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << logs.Text();
  EXPECT_TRUE(rootCtx.Done());
  EXPECT_FALSE(device->IsConnected());
  EXPECT_FALSE(dim->IsConnected());
  EXPECT_EQ(ws->Server(), nullptr);
  EXPECT_TRUE(local->WaitEnd().has_value());
  EXPECT_FALSE(testing::HttpGet(web->BoundPort(), "/api/status", {}, 1000ms).has_value());
  const std::string text = logs.Text();
  size_t at = 0;
  for (const std::string& line :
       std::vector<std::string>{"[INFO]  System tray exiting\n", "🔌 Disconnected from USB Scale (" + pty.Port() + ")",
                                "[INFO]  dimension: Sensor disconnected\n", "[WS] Server stopping...",
                                "[INFO]  ZenuPrint Client stopped\n"}) {
    const size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " after " << at << " in:\n" << text;
    at = next;
  }
}

}  // namespace
}  // namespace zenu
