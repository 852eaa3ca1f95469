// The console's dimension routes over loopback, on a real Coordinator over the
// simulated camera of the library the program carries, with the
// configuration in a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/config/config.h"
#include "agent/dimension/coordinator.h"
#include "agent/server/server.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "testing/eventually.h"
#include "testing/scene/sim_camera.h"
#include "testing/tempdir.h"
#include "testing/wstest/wsclient.h"

namespace zenu::dimension {
// The Coordinator's count of live viewers.
struct CoordinatorPeer {
  static int viewers(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.viewers;
  }
};
}  // namespace zenu::dimension

namespace zenu::server {
namespace {

using namespace std::chrono_literals;
using dimension::CoordinatorPeer;
using testing::Eventually;

// Keeps the process log's lines for a test.
class LogCapture : public log::Writer {
 public:
  std::pair<size_t, Error> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    text_ += b;
    return {b.size(), {}};
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class DimensionAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs::WriteFile(dir.path() / "config.json", "{}"));
    ASSERT_FALSE(config::InitAt(dir.path()));
    Deps deps;
    deps.listPrinters = [] { return Result<std::vector<printer::Printer>>(std::vector<printer::Printer>{}); };
    deps.clock = &clock;
    auto s = New("127.0.0.1:0", nullptr, nullptr, deps);
    ASSERT_TRUE(s.has_value()) << s.error();
    srv = std::move(*s);
    th = std::thread([this] { served = srv->Start(); });
    ASSERT_TRUE(Eventually([&] { return srv->BoundPort() != 0; }));
    port = srv->BoundPort();
  }

  void TearDown() override {
    if (srv) {
      EXPECT_FALSE(srv->Shutdown(5s));
      th.join();
      EXPECT_FALSE(served);
      srv.reset();
    }
    if (coord) coord->Shutdown();
  }

  // Attaches a Coordinator over the simulated camera's table at 800 mm.
  void attach() {
    sim = std::make_unique<testing::SimCamera>(R"({"table_mm": 800})");
    dimension::Coordinator::Options o;
    o.library = sim->library();
    o.executableDir = sim->exe.path();
    coord = dimension::NewCoordinator(std::move(o));
    srv->SetDimension(coord);
  }

  // Camera work (connecting warms the camera up) may take a while under the sanitizers.
  testing::HttpResult call(const std::string& method, const std::string& target, std::string body = {},
                           const testing::Headers& headers = {}) {
    auto r = testing::HttpDo(port, method, target, headers, std::move(body), 120s);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": " << (r ? "" : r.error().String());
    return r ? *r : testing::HttpResult{};
  }
  // The text of a route's answer, which must be JSON with status 200.
  std::string okText(const std::string& method, const std::string& target, std::string body = {}) {
    auto r = call(method, target, std::move(body));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.contentType, "application/json") << target;
    return r.body;
  }
  nlohmann::json okJSON(const std::string& method, const std::string& target, std::string body = {}) {
    return nlohmann::json::parse(okText(method, target, std::move(body)), nullptr, false);
  }
  // Connects through the route, once: the test holds the processors the
  // simulated camera needs, so a camera that does not warm up is a fault.
  std::string connect() { return okText("POST", "/api/dimension/connect"); }
  std::string configFile() { return fs::ReadFile(dir.path() / "config.json").value_or("<missing>"); }

  testing::TempDir dir;
  ManualClock clock;
  std::unique_ptr<testing::SimCamera> sim;
  std::shared_ptr<dimension::Coordinator> coord;
  std::unique_ptr<Server> srv;
  std::thread th;
  Error served;
  uint16_t port = 0;
};

// Without a Coordinator: the read routes answer defaults, the acting ones
// "dimension not available" in their form, and settings still behave as written.
TEST_F(DimensionAPI, NoCoordinatorTable) {
  struct Case {
    std::string method, target, body, want;
  };
  const std::string na = "dimension not available";
  const Case cases[] = {
      {"GET", "/api/dimension/status", "", R"({"connected":false})"},
      {"POST", "/api/dimension/connect", "", R"({"error":")" + na + R"(","success":false})"},
      {"POST", "/api/dimension/disconnect", "", R"({"success":true})"},
      {"POST", "/api/dimension/calibrate", "", R"({"message":")" + na + R"(","status":"error"})"},
      {"POST", "/api/dimension/table-distance", R"({"distance_mm":800})",
       R"({"error":")" + na + R"(","success":false})"},
      {"POST", "/api/dimension/measure", "", R"({"message":")" + na + R"(","status":"error"})"},
      {"POST", "/api/dimension/measure?brief=1", "", R"({"message":")" + na + R"(","status":"error"})"},
      {"GET", "/api/dimension/logs", "", R"({"logs":[]})"},
      {"GET", "/api/dimension/filters", "",
       R"({"median_enabled":true,"median_ksize":3,"median_iterations":1,"amplitude_enabled":true,)"
       R"("amplitude_threshold":6,"edge_enabled":false,"edge_threshold":50,"speckle_enabled":false,)"
       R"("speckle_size":40,"speckle_max_diff":100,"time_enabled":true,"time_frame_count":8})"},
      {"POST", "/api/dimension/filters", R"({"median_enabled":true})", R"({"success":true})"},
      {"POST", "/api/dimension/filters", "[1]", ""},
      {"GET", "/api/dimension/webhook", "", R"({"enabled":false,"url":""})"},
      {"GET", "/api/dimension/pcd-settings", "", R"({"pcd_webhook":false,"pcd_ws":true})"},
      {"GET", "/api/dimension/save-settings", "", R"({"days":30,"dir":"","pcd":false})"},
      {"POST", "/api/dimension/save-settings", R"({"dir":""})", R"({"error":")" + na + R"(","success":false})"},
      {"GET", "/api/dimension/presets", "", R"({"enabled":false,"tolerance_mm":20,"presets":[]})"},
      {"POST", "/api/dimension/presets", R"({"tolerance_mm":20})", R"({"error":")" + na + R"(","success":false})"},
      {"POST", "/api/dimension/save-frame", "", R"({"error":")" + na + R"(","success":false})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.contentType, "application/json") << c.method << " " << c.target;
    if (c.body == "[1]") {
      // The decoder's own text; only its form matters here.
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_EQ(j["success"], false) << r.body;
      EXPECT_TRUE(j["error"].is_string()) << r.body;
      continue;
    }
    EXPECT_EQ(r.body, c.want + "\n") << c.method << " " << c.target;
  }
  // Filters are neither applied nor stored; webhook and point-cloud settings are stored.
  EXPECT_EQ(okText("POST", "/api/dimension/webhook", R"({"enabled":true,"url":"https://hook.example/x"})"),
            "{\"success\":true}\n");
  EXPECT_EQ(okText("POST", "/api/dimension/pcd-settings", R"({"pcd_webhook":true})"), "{\"success\":true}\n");
  config::Config c = config::Get();
  EXPECT_EQ(c.DimensionFilterConfig, "");
  EXPECT_TRUE(c.DimensionWebhookEnabled);
  EXPECT_EQ(c.DimensionWebhookURL, "https://hook.example/x");
  EXPECT_TRUE(c.DimensionPcdWebhook);
  EXPECT_EQ(c.DimensionPcdWS, std::optional<bool>(false));
}

TEST_F(DimensionAPI, TableDistanceAndMeasureWithoutCamera) {
  attach();
  struct Case {
    std::string body, want;
  };
  const std::string range = R"({"error":"distance must be between 100 and 5000 mm","success":false})";
  const std::string uncal = R"({"error":"not calibrated","success":false})";
  const Case cases[] = {
      {R"({"distance_mm":99.9})", range}, {R"({"distance_mm":100})", uncal},
      {R"({"distance_mm":5000})", uncal}, {R"({"distance_mm":5000.1})", range},
      {R"({})", range},                   {R"({"distance_mm":null})", range},
  };
  for (const auto& c : cases) EXPECT_EQ(okText("POST", "/api/dimension/table-distance", c.body), c.want + "\n") << c.body;
  auto typed = okJSON("POST", "/api/dimension/table-distance", R"({"distance_mm":"500"})");
  EXPECT_EQ(typed["success"], false);
  EXPECT_NE(typed["error"], "distance must be between 100 and 5000 mm");

  // Not connected: the {"message", "status"} form, or the payload with brief=1.
  auto full = okJSON("POST", "/api/dimension/measure");
  EXPECT_EQ(full, nlohmann::json::parse(R"({"error_code":"not_connected","message":")" +
                                        std::string(dimension::text::NotConnected) + R"(","status":"error"})"));
  auto brief = okJSON("POST", "/api/dimension/measure?brief=1");
  EXPECT_EQ(brief["type"], "dimension");
  EXPECT_EQ(brief["status"], "error");
  EXPECT_EQ(brief["error_code"], "not_connected");
  EXPECT_EQ(brief["error"], std::string(dimension::text::NotConnected));
  EXPECT_FALSE(brief.contains("message")) << brief;

  EXPECT_EQ(okText("POST", "/api/dimension/save-frame"),
            R"({"error":"set a folder under Save measurements first","success":false})" "\n");
}

TEST_F(DimensionAPI, FiltersAreAppliedThenStoredAsText) {
  attach();
  EXPECT_EQ(okText("POST", "/api/dimension/filters", "{}"), "{\"success\":true}\n");
  EXPECT_EQ(coord->GetFilters(), dimension::FilterConfig{});
  const std::string off =
      R"({"median_enabled":false,"median_ksize":0,"median_iterations":0,"amplitude_enabled":false,)"
      R"("amplitude_threshold":0,"edge_enabled":false,"edge_threshold":0,"speckle_enabled":false,)"
      R"("speckle_size":0,"speckle_max_diff":0,"time_enabled":false,"time_frame_count":0})";
  EXPECT_EQ(config::Get().DimensionFilterConfig, off);
  EXPECT_EQ(okText("GET", "/api/dimension/filters"), off + "\n");
  EXPECT_EQ(okText("POST", "/api/dimension/filters", R"({"median_enabled":true,"amplitude_threshold":6.5})"),
            "{\"success\":true}\n");
  EXPECT_TRUE(coord->GetFilters().median_enabled);
  EXPECT_EQ(coord->GetFilters().amplitude_threshold, 6.5f);
  // A wrong type changes nothing.
  auto bad = okJSON("POST", "/api/dimension/filters", R"({"median_ksize":"3"})");
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(coord->GetFilters().median_enabled);
}

TEST_F(DimensionAPI, SaveSettings) {
  attach();
  testing::TempDir saves;
  const std::string folder = saves.path().string();
  // A padded folder is kept trimmed, with the days given.
  auto set = okJSON("POST", "/api/dimension/save-settings",
                    nlohmann::json{{"dir", "  " + folder + " "}, {"pcd", true}, {"days", 7}}.dump());
  EXPECT_EQ(set, (nlohmann::json{{"days", 7}, {"dir", folder}, {"pcd", true}, {"success", true}}));
  config::Config c = config::Get();
  EXPECT_EQ(c.DimensionSaveDir, folder);
  EXPECT_TRUE(c.DimensionSavePCD);
  EXPECT_EQ(c.DimensionSaveDays, std::optional<int64_t>(7));

  // Out of range days, a relative folder, a wrong type: nothing changes.
  const std::string before = configFile();
  auto days = okJSON("POST", "/api/dimension/save-settings", R"({"dir":"","days":3651})");
  EXPECT_EQ(days, (nlohmann::json{{"error", "days must be 0–3650"}, {"success", false}}));
  auto negative = okJSON("POST", "/api/dimension/save-settings", R"({"dir":"","days":-1})");
  EXPECT_EQ(negative["error"], "days must be 0–3650");
  auto relative = okJSON("POST", "/api/dimension/save-settings", R"({"dir":"relative/saves","days":5})");
  EXPECT_EQ(relative["success"], false);
  EXPECT_TRUE(relative["error"].is_string() && !relative["error"].get<std::string>().empty()) << relative;
  auto typed = okJSON("POST", "/api/dimension/save-settings", R"({"dir":"","days":"5"})");
  EXPECT_EQ(typed["success"], false);
  EXPECT_EQ(configFile(), before);
  EXPECT_EQ(coord->GetSaveSettings(), (std::pair<std::string, bool>{folder, true}));
  EXPECT_EQ(coord->GetSaveDays(), 7);

  // A blank folder turns saving off and keeps the days when none are given.
  auto off = okJSON("POST", "/api/dimension/save-settings", R"({"dir":"","pcd":false})");
  EXPECT_EQ(off, (nlohmann::json{{"days", 7}, {"dir", ""}, {"pcd", false}, {"success", true}}));
  EXPECT_EQ(okText("GET", "/api/dimension/save-settings"), "{\"days\":7,\"dir\":\"\",\"pcd\":false}\n");
  // days 0 (kept for good) is a value, not an absent key.
  EXPECT_EQ(okJSON("POST", "/api/dimension/save-settings", R"({"dir":"","days":0})")["days"], 0);
  EXPECT_EQ(config::Get().DimensionSaveDays, std::optional<int64_t>(0));
}

TEST_F(DimensionAPI, Presets) {
  attach();
  EXPECT_EQ(okText("GET", "/api/dimension/presets"), "{\"enabled\":false,\"tolerance_mm\":20,\"presets\":[]}\n");
  const std::string good =
      R"({"enabled":true,"tolerance_mm":15,"presets":[{"alias":" S1 ","width_mm":100,"length_mm":200,"height_mm":50}]})";
  EXPECT_EQ(okText("POST", "/api/dimension/presets", good), "{\"success\":true}\n");
  const std::string after = configFile();
  auto stored = nlohmann::json::parse(after, nullptr, false);
  EXPECT_EQ(stored["dimension_presets_enabled"], true);
  EXPECT_EQ(stored["dimension_preset_tolerance_mm"], 15);
  EXPECT_EQ(stored["dimension_presets"],
            nlohmann::json::parse(R"([{"alias":"S1","width_mm":100,"length_mm":200,"height_mm":50}])"));
  EXPECT_EQ(okText("GET", "/api/dimension/presets"),
            R"({"enabled":true,"tolerance_mm":15,"presets":[{"alias":"S1","width_mm":100,"length_mm":200,"height_mm":50}]})"
            "\n");

  // Refused: too large a body, a missing tolerance, a duplicate alias, bad JSON.
  std::string huge = R"({"enabled":true,"tolerance_mm":20,"presets":[],"pad":")" + std::string(70000, 'x') + "\"}";
  const std::string refused[] = {
      huge,
      R"({"enabled":true,"presets":[]})",
      R"({"enabled":true,"tolerance_mm":20,"presets":[{"alias":"a","width_mm":1,"length_mm":1,"height_mm":1},)"
      R"({"alias":"A","width_mm":2,"length_mm":2,"height_mm":2}]})",
      "{",
  };
  for (const auto& body : refused) {
    auto r = okJSON("POST", "/api/dimension/presets", body);
    EXPECT_EQ(r["success"], false) << body.substr(0, 80);
    EXPECT_TRUE(r["error"].is_string()) << r;
  }
  EXPECT_EQ(okJSON("POST", "/api/dimension/presets", huge)["error"], "request body too large");
  EXPECT_EQ(configFile(), after);
  EXPECT_EQ(coord->GetPresets().Presets.size(), 1u);
}

// The setting stays in force when the file cannot be written; the log says so.
TEST_F(DimensionAPI, UnsavedSettingIsLoggedAndKept) {
  attach();
  auto capture = std::make_shared<LogCapture>();
  auto old = log::Output();
  log::SetOutput(capture);
  std::filesystem::remove(dir.path() / "config.json");
  std::filesystem::create_directory(dir.path() / "config.json");
  EXPECT_EQ(okText("POST", "/api/dimension/webhook", R"({"enabled":true,"url":"https://hook.example/y"})"),
            "{\"success\":true}\n");
  log::SetOutput(old);
  EXPECT_EQ(coord->GetWebhookConfig(), (std::pair<bool, std::string>{true, "https://hook.example/y"}));
  EXPECT_NE(capture->Text().find("[WARN]  Dimension settings not saved: "), std::string::npos) << capture->Text();
}

// Connect, state and disconnect through the routes, on the simulated camera.
TEST_F(DimensionAPI, ConnectStatusDisconnect) {
  attach();
  EXPECT_EQ(connect(), "{\"success\":true}\n");
  auto st = okJSON("GET", "/api/dimension/status");
  EXPECT_EQ(st["connected"], true) << st;
  EXPECT_EQ(st["calibrated"], false) << st;
  EXPECT_FALSE(st.contains("error")) << st;
  auto logs = okJSON("GET", "/api/dimension/logs");
  ASSERT_TRUE(logs["logs"].is_array() && !logs["logs"].empty()) << logs;
  EXPECT_EQ(okText("POST", "/api/dimension/disconnect"), "{\"success\":true}\n");
  EXPECT_EQ(okJSON("GET", "/api/dimension/status")["connected"], false);
  // Suspended: connect answers the Coordinator's error with its code.
  coord->SetSuspended(true);
  auto refused = okJSON("POST", "/api/dimension/connect");
  EXPECT_EQ(refused, (nlohmann::json{{"error", std::string(dimension::text::Suspended)},
                                     {"error_code", "suspended"},
                                     {"success", false}}));
}

// ---- The live feed

bool isFrame(const std::string& m) { return m.size() >= 16 && m.compare(0, 4, "KPLV") == 0; }
uint32_t frameSeq(const std::string& m) {
  return uint32_t(uint8_t(m[8])) | uint32_t(uint8_t(m[9])) << 8 | uint32_t(uint8_t(m[10])) << 16 |
         uint32_t(uint8_t(m[11])) << 24;
}
nlohmann::json doc(const std::string& m) { return nlohmann::json::parse(m, nullptr, false); }

TEST_F(DimensionAPI, FeedHostAndOriginTable) {
  // Without a Coordinator: a plain 404 before any handshake.
  auto none = testing::WsClient::Dial(port, {.path = "/api/dimension/live"});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().String().find("404"), std::string::npos) << none.error().String();
  auto plain = call("GET", "/api/dimension/live");
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.body, "dimension not available\n");

  attach();
  const std::string self = fmt::format("127.0.0.1:{}", port);
  struct Case {
    std::string name, host;
    testing::Headers headers;
    bool accepted;
  };
  const Case cases[] = {
      {"tool without Origin", "", {}, true},
      {"same origin", "", {{"Origin", "http://" + self}}, true},
      {"localhost page", fmt::format("localhost:{}", port), {{"Origin", fmt::format("http://localhost:{}", port)}}, true},
      {"[::1] without Origin", fmt::format("[::1]:{}", port), {}, true},
      {"other port", "", {{"Origin", fmt::format("http://127.0.0.1:{}", port + 1)}}, false},
      {"foreign site", "", {{"Origin", "https://evil.example"}}, false},
      {"rebound Host", fmt::format("evil.example:{}", port), {}, false},
      {"rebound Host, its own Origin", fmt::format("evil.example:{}", port),
       {{"Origin", fmt::format("http://evil.example:{}", port)}}, false},
  };
  for (const auto& c : cases) {
    auto ws = testing::WsClient::Dial(port, {.path = "/api/dimension/live", .host = c.host, .headers = c.headers});
    ASSERT_EQ(ws.has_value(), c.accepted) << c.name << ": " << (ws ? "" : ws.error().String());
    if (!c.accepted) {
      EXPECT_NE(ws.error().String().find("403"), std::string::npos) << c.name << ": " << ws.error().String();
      continue;
    }
    // The first frame is the state now: the camera is not connected.
    auto first = (*ws)->Read(30s);
    ASSERT_TRUE(first.has_value()) << c.name;
    auto j = doc(*first);
    EXPECT_EQ(j["type"], "live") << *first;
    EXPECT_EQ(j["state"], "not_connected") << *first;
  }
  // A plain request on the feed's path is no handshake.
  EXPECT_EQ(call("GET", "/api/dimension/live").status, 400);
  EXPECT_TRUE(Eventually([&] { return CoordinatorPeer::viewers(*coord) == 0; }));
}

// Changes without a live result (suspension with no camera) give one JSON
// frame each, newer every time, and no point cloud.
TEST_F(DimensionAPI, FeedChangesWithoutResultAreJSONOnly) {
  attach();
  auto ws = testing::WsClient::Dial(port, {.path = "/api/dimension/live"});
  ASSERT_TRUE(ws.has_value()) << ws.error().String();
  auto first = (*ws)->Read(30s);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(Eventually([&] { return CoordinatorPeer::viewers(*coord) == 1; }));
  uint64_t version = doc(*first)["version"].get<uint64_t>();
  for (bool on : {true, false}) {
    coord->SetSuspended(on);
    auto m = (*ws)->Read(30s);
    ASSERT_TRUE(m.has_value());
    ASSERT_FALSE(isFrame(*m));
    auto j = doc(*m);
    EXPECT_EQ(j["seq"], 0) << *m;
    EXPECT_GT(j["version"].get<uint64_t>(), version) << *m;
    version = j["version"].get<uint64_t>();
  }
  // The viewer leaves: it no longer counts.
  ASSERT_FALSE((*ws)->Close(1000));
  EXPECT_TRUE(Eventually([&] { return CoordinatorPeer::viewers(*coord) == 0; }));
}

// With the camera connected: JSON and point-cloud frames, paused viewers get
// JSON only, a point-cloud frame is never sent twice, a viewer that stops
// reading is dropped after 10 s of the console's clock, and Shutdown ends the feeds.
TEST_F(DimensionAPI, FeedFollowsTheCamera) {
  attach();
  ASSERT_EQ(connect(), "{\"success\":true}\n");
  auto viewer = testing::WsClient::Dial(port, {.path = "/api/dimension/live"});
  ASSERT_TRUE(viewer.has_value()) << viewer.error().String();
  auto& v = **viewer;
  std::vector<uint32_t> sent;  // the point-cloud frames' seqs, in order
  auto next = [&]() -> std::string {
    auto m = v.Read(60s);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().String());
    if (!m) return "";
    if (isFrame(*m)) {
      EXPECT_EQ(std::ranges::count(sent, frameSeq(*m)), 0) << "the point-cloud frame " << frameSeq(*m) << " sent twice";
      sent.push_back(frameSeq(*m));
    }
    return *m;
  };
  // A live result comes as its JSON, then its point cloud.
  std::string m;
  while (!isFrame(m = next())) {
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(doc(m)["type"], "live") << m.substr(0, 200);
  }
  EXPECT_EQ(m.size(), 2457616u);
  EXPECT_GT(sent.back(), 0u);

  // Paused: JSON of newer results keeps coming, point clouds do not.
  ASSERT_FALSE(v.Send(R"({"paused": true})"));
  ASSERT_FALSE(v.PingServer(30s));
  const size_t before = sent.size();
  const uint64_t pausedAt = sent.back();
  int newer = 0;
  while (newer < 2) {
    m = next();
    ASSERT_FALSE(m.empty());
    if (isFrame(m)) continue;  // sent before the pause was read
    if (doc(m)["seq"].get<uint64_t>() > pausedAt) newer++;
  }
  size_t afterPause = sent.size();
  EXPECT_LE(afterPause - before, 1u);
  ASSERT_FALSE(v.Send(R"({"paused": false})"));
  while (!isFrame(m = next())) ASSERT_FALSE(m.empty());
  EXPECT_GT(sent.size(), afterPause);

  // The camera stops delivering; the suspension's changes come as JSON, and
  // the result shown keeps its point cloud unsent a second time.
  sim->control(R"({"op": "pause"})");
  coord->SetSuspended(true);
  while ((m = next()).empty() || isFrame(m) || doc(m)["state"] != "suspended") ASSERT_FALSE(m.empty());
  const uint64_t suspendedAt = doc(m)["version"].get<uint64_t>();
  coord->SetSuspended(false);
  while ((m = next()).empty() || isFrame(m) || doc(m)["version"].get<uint64_t>() <= suspendedAt ||
         doc(m)["state"] == "suspended") {
    ASSERT_FALSE(m.empty());
  }
  sim->control(R"({"op": "resume"})");

  // A viewer that stops reading: dropped once a write to it is past 10 s.
  // The first viewer leaves first: unread from here on it would be stuck as
  // well, and every write in flight arms its deadline on the one clock.
  v.Drop();
  ASSERT_TRUE(Eventually([&] { return CoordinatorPeer::viewers(*coord) == 0; }, 60s));
  auto stuck = testing::WsClient::Dial(port, {.path = "/api/dimension/live"});
  ASSERT_TRUE(stuck.has_value());
  ASSERT_TRUE(Eventually([&] { return CoordinatorPeer::viewers(*coord) == 1; }, 60s));
  // Writes that still fit the socket's buffers end and disarm their deadline
  // before it is reached: step again until the one that stays is past it.
  // Nothing reads the socket meanwhile, which would let the write end. The
  // clock moves 5 s a step, so a drop seen before 10 s have passed is one
  // that did not wait for the deadline.
  bool dropped = false;
  auto advanced = 0s;
  for (int i = 0; i < 60 && !dropped; i++) {
    if (clock.BlockUntil(1, 2s)) {
      clock.Advance(5s);
      advanced += 5s;
    }
    dropped = Eventually([&] { return CoordinatorPeer::viewers(*coord) == 0; }, 2s);
    if (dropped) EXPECT_GE(advanced, 10s) << "dropped when the console's clock had moved " << advanced.count() << " s";
  }
  EXPECT_TRUE(dropped);
  auto end = (*stuck)->WaitEnd(60s);
  EXPECT_TRUE(end.has_value()) << (end ? "" : end.error().String());

  // The console's shutdown ends the feed that is left.
  auto last = testing::WsClient::Dial(port, {.path = "/api/dimension/live"});
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(Eventually([&] { return CoordinatorPeer::viewers(*coord) == 1; }, 60s));
  EXPECT_FALSE(srv->Shutdown(5s));
  th.join();
  EXPECT_FALSE(served);
  srv.reset();
  auto over = (*last)->WaitEnd(60s);
  EXPECT_TRUE(over.has_value()) << (over ? "" : over.error().String());
  EXPECT_EQ(CoordinatorPeer::viewers(*coord), 0);
}

// The console end to end: connect and calibrate through the routes, then a
// placed box shows in the live feed with its sizes and point cloud, and the
// measure route answers it.
TEST_F(DimensionAPI, FeedShowsAPlacedBox) {
  attach();
  dimension::FilterConfig filters = dimension::DefaultFilterConfig();
  filters.time_enabled = false;
  coord->SetFilters(filters);
  ASSERT_EQ(connect(), "{\"success\":true}\n");
  auto cal = okJSON("POST", "/api/dimension/calibrate");
  ASSERT_TRUE(cal.is_object() && cal["status"] != "error") << cal.dump().substr(0, 300);
  EXPECT_NEAR(cal["table_distance_mm"].get<double>(), 800, 2);
  EXPECT_EQ(okJSON("GET", "/api/dimension/status")["calibrated"], true);

  auto viewer = testing::WsClient::Dial(port, {.path = "/api/dimension/live"});
  ASSERT_TRUE(viewer.has_value()) << viewer.error().String();
  sim->control(R"({"op": "place_box", "x": 0.5, "y": 0.5, "width": 0.3, "length": 0.25, "height_mm": 150})");
  auto sized = (*viewer)->ReadUntil(
      [](const std::string& m) {
        if (isFrame(m)) return false;
        auto j = doc(m);
        // A lost camera ends the wait too, to fail at once.
        if (j["state"] == "not_connected" || j.value("error_code", "") == "no_camera") return true;
        return j["state"] == "steady" && std::abs(j["height_mm"].get<double>() - 150) < 5;
      },
      120s);
  ASSERT_TRUE(sized.has_value()) << sized.error().String();
  ASSERT_EQ(doc(*sized)["state"], "steady") << *sized;
  const uint64_t seq = doc(*sized)["seq"].get<uint64_t>();
  auto frame = (*viewer)->Read(60s);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(isFrame(*frame)) << frame->substr(0, 200);
  EXPECT_EQ(frameSeq(*frame), uint32_t(seq));

  // The measure route answers the box that stood steady, at the first request.
  const nlohmann::json m = okJSON("POST", "/api/dimension/measure");
  ASSERT_EQ(m["status"], "ok") << m.dump().substr(0, 300);
  EXPECT_NEAR(m["height_mm"].get<double>(), 150, 5);
}

}  // namespace
}  // namespace zenu::server
