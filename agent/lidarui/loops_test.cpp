// The live half of the lidar console, behind the web console on loopback:
// real WebSocket viewers, the scripted camera, the manual clock.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/lidarui/app.h"
#include "agent/lidarui/live_record.h"
#include "agent/lidarui/loops.h"
#include "agent/lidarui/preview.h"
#include "agent/server/server.h"
#include "base/file.h"
#include "testing/eventually.h"
#include "testing/scene/scene.h"
#include "testing/scene/scripted_coordinator.h"
#include "testing/scene/scripted_session.h"
#include "testing/tempdir.h"
#include "testing/wstest/wsclient.h"

namespace zenu::dimension {
struct CoordinatorPeer {
  static int viewers(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.live_.viewers;
  }
  static Duration every(Coordinator& c) {
    std::lock_guard lk(c.mu_);
    return c.measureEvery_;
  }
};
}  // namespace zenu::dimension

namespace zenu::lidarui {

struct AppPeer {
  static void frame(App& a, dimension::CapturedFrame f) { a.loops_->onFrame(f); }
  static void text(App& a, std::string t) { a.loops_->broadcastText(std::make_shared<const std::string>(t)); }
  static std::vector<std::shared_ptr<net::WsConn>> viewers(App& a) {
    std::lock_guard lk(a.mu_);
    std::vector<std::shared_ptr<net::WsConn>> out;
    for (auto& c : a.loops_->clients) out.push_back(c->conn);
    return out;
  }
  static bool subscribed(App& a) {
    std::lock_guard lk(a.mu_);
    return a.loops_->liveSub != nullptr;
  }
  static bool forwarding(App& a) {
    std::lock_guard lm(a.loops_->liveMu);
    return a.loops_->forwarder.joinable();
  }
  static void setMode(App& a, std::string_view m) {
    std::lock_guard lk(a.mu_);
    a.mode_ = m;
  }
  static void unhook(App& a) { a.unhookFrames(); }
  // The preview loop waits for a frame.
  static bool previewIdle(App& a) { return a.loops_->irFrames.Waiting() == 1; }
};

namespace {

using namespace std::chrono_literals;
using dimension::CoordinatorPeer;
using nlohmann::json;

constexpr std::string_view kSavedCalibration = R"({
  "table_distance_mm": 1000, "tilt_angle_deg": 0.4, "plane_a": 0, "plane_b": 0, "plane_c": 1, "plane_d": 1000,
  "status": "ok", "message": "Calibrated", "median_z": 1000,
  "roi": {"x0": 0.2, "y0": 0.2, "x1": 0.8, "y1": 0.8},
  "box": {"a": 1, "b": 0, "edge_mm": 1.5, "box_mm": [200, 300, 150], "fit_mm": [[200, 300, 150], [150, 300, 200]]},
  "saved": "2026-12-14 09:05"})";

// The scripted Coordinator, the console App over it, and the web console
// serving both on loopback.
struct Env : testing::ScriptedCoordinator {
  testing::TempDir home;
  std::shared_ptr<App> app;
  std::unique_ptr<server::Server> console;
  std::thread th;
  uint16_t port = 0;
  Options opts;

  explicit Env(Options o = {}, bool savedCalibration = false,
               const std::function<void(testing::ScriptedSession&)>& before = nullptr) {
    if (before) before(*script);
    opts = std::move(o);
    opts.Dir = home.path() / "lidar";
    opts.clock = &clock;
    if (savedCalibration) {
      EXPECT_FALSE(fs::MkdirAll(opts.Dir));
      EXPECT_FALSE(fs::WriteFile(opts.Dir / "calibration.json", std::string(kSavedCalibration)));
    }
    server::Deps deps;
    deps.clock = &clock;
    deps.getConfig = [] { return config::Config{}; };
    auto s = server::New("127.0.0.1:0", nullptr, nullptr, deps);
    EXPECT_TRUE(s.has_value());
    console = std::move(*s);
    th = std::thread([this] { (void)console->Start(); });
    EXPECT_TRUE(testing::Eventually([&] { return console->BoundPort() != 0; }));
    port = console->BoundPort();
    app = New(c, opts);
    console->SetLidarPage(app->Handler());
  }
  ~Env() {
    console->SetLidarPage(nullptr);
    app.reset();
    c->Shutdown();
    (void)console->Shutdown(1s);
    th.join();
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port); }

  Result<std::unique_ptr<testing::WsClient>> dial() {
    testing::WsDialOptions o;
    o.path = "/lidar/api/live";
    return testing::WsClient::Dial(port, o);
  }
  // A viewer, once the App counts it.
  std::unique_ptr<testing::WsClient> viewer() {
    const size_t before = AppPeer::viewers(*app).size();
    auto v = dial();
    EXPECT_TRUE(v.has_value()) << v.error().String();
    if (!v) return nullptr;
    EXPECT_TRUE(testing::Eventually([&] { return AppPeer::viewers(*app).size() == before + 1; }));
    return std::move(*v);
  }

  json post(const std::string& path) {
    auto r = testing::HttpDo(port, "POST", "/lidar" + path, {{"Host", host()}}, "{}", 60s);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return json::parse(r->body, nullptr, false);
  }

  // Steps the clock whenever something sleeps on it, until pred holds.
  template <class P>
  bool until(P pred, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (clock.Pending() > 0) {
        step();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : app->Log().entries()) out.push_back(e.m.key);
    return out;
  }
  size_t count(std::string_view key) const {
    size_t n = 0;
    for (const auto& k : keys()) n += k == key;
    return n;
  }
};

dimension::CapturedFrame irFrame(int w, int h, std::vector<uint16_t> ir) {
  dimension::CapturedFrame f;
  f.Width = w;
  f.Height = h;
  f.IR = std::move(ir);
  f.Depth.assign(static_cast<size_t>(std::max(0, w * h)), 0);
  return f;
}

std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

bool isZLIR(const std::string& m) { return m.starts_with("ZLIR"); }

// ---- The preview

TEST(LidarPreview, GainAcrossFramesSkipsAndReconnects) {
  Env e;
  auto v = e.viewer();
  ASSERT_TRUE(v);
  AppPeer::frame(*e.app, irFrame(2, 2, {0, 100, 200, 300}));
  auto m = v->Read(30s);
  ASSERT_TRUE(m.has_value()) << m.error().String();
  EXPECT_EQ(*m, bytes({'Z', 'L', 'I', 'R', 2, 0, 2, 0, 0, 255, 255, 255}));
  // Infrared shorter than the picture: skipped; the next good frame goes out
  // with the gain 0.8 × 1 + 0.2 × 5.
  AppPeer::frame(*e.app, irFrame(2, 2, {5, 1, 0}));
  // Past the console's 15 s response time-out the socket still carries frames
  // (once the last write's deadline is gone).
  ASSERT_TRUE(testing::Eventually([&] { return e.clock.Pending() == 0; }));
  e.clock.Advance(20s);
  AppPeer::frame(*e.app, irFrame(2, 2, {5, 1, 0, 1}));
  m = v->Read(30s);
  ASSERT_TRUE(m.has_value()) << m.error().String();
  EXPECT_EQ(*m, bytes({'Z', 'L', 'I', 'R', 2, 0, 2, 0, 255, 141, 0, 141}));
  // The gain is the process's, not the viewer's: 0.8 × 1.8 + 0.2 × 5.
  ASSERT_FALSE(v->Close(1000));
  ASSERT_TRUE(testing::Eventually([&] { return AppPeer::viewers(*e.app).empty(); }));
  auto w = e.viewer();
  ASSERT_TRUE(w);
  AppPeer::frame(*e.app, irFrame(2, 2, {5, 1, 0, 1}));
  m = w->Read(30s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, bytes({'Z', 'L', 'I', 'R', 2, 0, 2, 0, 255, 104, 0, 104}));
}

// One viewer reads, one stops reading: the reader gets every frame and text;
// the stuck one holds at most the newest frame and eight texts and gets that
// frame when it reads again. A viewer sending 5 KiB is dropped alone.
TEST(LidarPreview, StuckViewerOversizedViewerAndFullFrames) {
  Env e;
  auto a = e.viewer();
  auto b = e.viewer();
  ASSERT_TRUE(a && b);
  auto conns = AppPeer::viewers(*e.app);
  ASSERT_EQ(conns.size(), 2u);
  std::shared_ptr<net::WsConn> stuck = conns[1];

  std::mt19937 rng(3);
  std::string lastA;
  int sent = 0;
  // A frame waiting once may only mean its write has not started yet; the
  // socket is full when one stays waiting frame after frame.
  int waitingInARow = 0;
  bool stalled = false;
  for (; sent < 400 && !stalled; sent++) {
    std::vector<uint16_t> ir(640 * 480);
    for (auto& x : ir) x = static_cast<uint16_t>(rng() % 1000);
    AppPeer::frame(*e.app, irFrame(640, 480, std::move(ir)));
    auto m = a->Read(30s);
    ASSERT_TRUE(m.has_value()) << "frame " << sent << ": " << m.error().String();
    ASSERT_EQ(m->size(), 307208u);
    lastA = std::move(*m);
    net::WsQueued q = stuck->Queued();
    ASSERT_LE(q.binaries, 1u);
    waitingInARow = q.binaries == 1 ? waitingInARow + 1 : 0;
    stalled = waitingInARow >= 5;
  }
  ASSERT_TRUE(stalled) << "the stuck viewer's socket never filled";
  for (int i = 0; i < 3; i++, sent++) {
    std::vector<uint16_t> ir(640 * 480, static_cast<uint16_t>(100 * i + 7));
    AppPeer::frame(*e.app, irFrame(640, 480, std::move(ir)));
    auto m = a->Read(30s);
    ASSERT_TRUE(m.has_value());
    lastA = std::move(*m);
    EXPECT_LE(stuck->Queued().binaries, 1u);
  }
  for (int i = 0; i < 12; i++) {
    AppPeer::text(*e.app, fmt::format(R"({{"n":{}}})", i));
    auto m = a->Read(30s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, fmt::format(R"({{"n":{}}})", i));
  }
  net::WsQueued q = stuck->Queued();
  EXPECT_EQ(q.binaries, 1u);
  EXPECT_EQ(q.texts, 8u);

  // A viewer that sends more than 4 KiB is closed with 1009; the rest carry on.
  auto big = e.viewer();
  ASSERT_TRUE(big);
  ASSERT_FALSE(big->Send(std::string(5 << 10, 'x')));
  auto end = big->WaitEnd(30s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 1009);
  ASSERT_TRUE(testing::Eventually([&] { return AppPeer::viewers(*e.app).size() == 2; }));
  AppPeer::frame(*e.app, irFrame(2, 2, {0, 100, 200, 300}));
  auto m = a->Read(30s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 12u);

  // The stuck viewer reads again: the frames its socket held, then the
  // newest one, then the eight texts.
  std::string newest = *m;
  int gotFrames = 0, gotTexts = 0;
  std::string last;
  while (gotTexts < 8 || last != newest) {
    auto r = b->Read(30s);
    ASSERT_TRUE(r.has_value()) << r.error().String();
    if (isZLIR(*r)) {
      last = std::move(*r);
      gotFrames++;
    } else {
      EXPECT_EQ(*r, fmt::format(R"({{"n":{}}})", gotTexts));
      gotTexts++;
    }
  }
  EXPECT_LT(gotFrames, sent + 1) << "the stuck viewer skipped frames";
}

// Level messages: only in set-up, at most one per 500 ms, none when the
// reading fails. Each frame's level message follows its preview frame.
TEST(LidarPreview, LevelSpacing) {
  Env e;
  ASSERT_EQ(e.drive([&] { return e.post("/api/connect"); })["ok"], true);
  AppPeer::unhook(*e.app);  // the test hands the frames over itself
  auto v = e.viewer();
  ASSERT_TRUE(v);
  auto good = [&] {
    const auto shown = e.frames();
    const testing::Frame& s = (*shown)[0];
    dimension::CapturedFrame f;
    f.Width = s.width;
    f.Height = s.height;
    f.Depth = s.depth;
    f.IR = s.infrared;
    return f;
  };
  auto flat = [&] {
    auto f = good();
    std::fill(f.Depth.begin(), f.Depth.end(), 0);
    return f;
  };
  struct Step {
    Duration after;
    dimension::CapturedFrame frame;
    std::string_view mode;
    bool level;
  };
  {
    auto g = good();
    auto lv = e.c->Level(&g);
    ASSERT_TRUE(lv.has_value()) << lv.error().String();
  }
  std::vector<Step> steps;
  steps.push_back({0ms, good(), "setup", true});
  steps.push_back({100ms, good(), "setup", false});    // 100 ms after
  steps.push_back({500ms, flat(), "setup", false});    // due, but the reading fails
  steps.push_back({100ms, good(), "setup", false});    // 100 ms after the failed one
  steps.push_back({400ms, good(), "setup", true});     // 500 ms after it
  steps.push_back({600ms, good(), "run", false});      // run mode
  steps.push_back({600ms, good(), "idle", false});
  steps.push_back({600ms, good(), "setup", true});
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    // The preview loop is done with the last frame (it read the clock).
    ASSERT_TRUE(testing::Eventually([&] { return AppPeer::previewIdle(*e.app); }));
    e.clock.Advance(steps[i].after);
    AppPeer::setMode(*e.app, steps[i].mode);
    AppPeer::frame(*e.app, steps[i].frame);
    auto m = v->Read(30s);
    ASSERT_TRUE(m.has_value()) << m.error().String();
    ASSERT_TRUE(isZLIR(*m)) << m->substr(0, 200);
    if (steps[i].level) {
      m = v->Read(30s);
      ASSERT_TRUE(m.has_value());
      json j = json::parse(*m, nullptr, false);
      ASSERT_TRUE(j.is_object() && j.contains("level")) << *m;
      EXPECT_EQ(j["type"], "level");
      EXPECT_TRUE(j["level"].contains("tilt_deg"));
      EXPECT_EQ(m->substr(0, 9), R"({"level":)");
    }
  }
  // Nothing else came in between: the last frame is followed only by its own messages.
  AppPeer::setMode(*e.app, "idle");
  AppPeer::frame(*e.app, irFrame(2, 2, {0, 1, 2, 3}));
  auto m = v->Read(30s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 12u);
}

// ---- Live sizes

TEST(LidarLive, SubscribedOnlyInRunModeWithAViewer) {
  Env e({}, true);
  EXPECT_EQ(CoordinatorPeer::every(*e.c), 1s);
  ASSERT_EQ(e.post("/api/usesaved")["ok"], true);
  EXPECT_EQ(e.app->mode(), "run");
  EXPECT_FALSE(AppPeer::subscribed(*e.app)) << "no viewer yet";
  auto v = e.viewer();
  ASSERT_TRUE(v);
  ASSERT_TRUE(testing::Eventually([&] { return AppPeer::subscribed(*e.app); }));
  EXPECT_EQ(CoordinatorPeer::every(*e.c), 3s);
  EXPECT_EQ(CoordinatorPeer::viewers(*e.c), 1);
  auto m = v->ReadUntil([](const std::string& s) { return !isZLIR(s); }, 30s);
  ASSERT_TRUE(m.has_value());
  // Without a camera the document names no error code.
  EXPECT_EQ(*m, R"({"live":{"has_size":false,"seq":0,"state":"not_connected","steady":false},"type":"live"})");
  json j = json::parse(*m, nullptr, false);
  auto st = e.post("/api/state");
  EXPECT_EQ(st["live"], j["live"]);

  ASSERT_EQ(e.post("/api/setup")["ok"], true);
  EXPECT_FALSE(AppPeer::subscribed(*e.app));
  EXPECT_FALSE(AppPeer::forwarding(*e.app));
  EXPECT_EQ(CoordinatorPeer::every(*e.c), 1s);
  EXPECT_EQ(CoordinatorPeer::viewers(*e.c), 0);
  EXPECT_FALSE(e.post("/api/state").contains("live"));

  ASSERT_EQ(e.post("/api/usesaved")["ok"], true);
  EXPECT_TRUE(AppPeer::subscribed(*e.app));
  ASSERT_FALSE(v->Close(1000));
  ASSERT_TRUE(testing::Eventually([&] { return !AppPeer::subscribed(*e.app) && !AppPeer::forwarding(*e.app); }));
  EXPECT_EQ(CoordinatorPeer::every(*e.c), 1s);
  EXPECT_EQ(CoordinatorPeer::viewers(*e.c), 0);
}

// Joins, leaves and run/set-up from several threads: afterwards the console
// is subscribed exactly when in run mode with a viewer, and the Coordinator
// counts exactly that subscription.
TEST(LidarLive, StressEndsConsistent) {
  Env e({}, true);
  std::atomic<bool> go{true};
  std::vector<std::thread> ts;
  // Every join and every switch must take place, or the stress tests nothing.
  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lk(mu);
    faults.push_back(std::move(what));
  };
  for (int t = 0; t < 3; t++) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 15; i++) {
        auto v = e.dial();
        if (!v) {
          fault("dial: " + v.error().String());
          continue;
        }
        if (rng() % 2 == 0) (*v)->Drop();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        const std::string path = (i + t) % 2 == 0 ? "/api/usesaved" : "/api/setup";
        const json r = e.post(path);
        if (!r.is_object() || !r.contains("ok") || r["ok"] != true) fault(path + ": " + r.dump());
      }
    });
  }
  auto keep = e.dial();  // a viewer that stays
  for (auto& t : ts) t.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  ASSERT_TRUE(keep.has_value()) << keep.error().String();
  for (const std::string_view end : {"/api/usesaved", "/api/setup", "/api/usesaved"}) {
    SCOPED_TRACE(end);
    ASSERT_EQ(e.post(std::string(end))["ok"], true);
    ASSERT_TRUE(testing::Eventually([&] { return AppPeer::viewers(*e.app).size() == 1; }));
    const bool run = e.app->mode() == "run";
    ASSERT_TRUE(testing::Eventually([&] {
      return AppPeer::subscribed(*e.app) == run && CoordinatorPeer::viewers(*e.c) == (run ? 1 : 0) &&
             CoordinatorPeer::every(*e.c) == (run ? 3s : 1s);
    }));
  }
  (*keep)->Drop();
  ASSERT_TRUE(testing::Eventually([&] {
    return !AppPeer::subscribed(*e.app) && CoordinatorPeer::viewers(*e.c) == 0 && CoordinatorPeer::every(*e.c) == 1s;
  }));
}

TEST(LidarLive, RecordTable) {
  Env e;
  dimension::PresetSettings ps;
  ps.Enabled = true;
  ps.Presets = {{.Alias = "S", .W = 200, .L = 300, .H = 150}};
  ASSERT_FALSE(e.c->SetPresets(ps));
  struct Case {
    const char* name;
    std::string doc;
    bool presetsOn;
    std::string want;  // empty: not decodable
  };
  const std::vector<Case> cases = {
      {"preset", R"({"state":"steady","seq":4,"has_size":true,"width_mm":201,"length_mm":299.5,"height_mm":150.2,"steady":true})",
       true, R"({"h":150.2,"has_size":true,"l":299.5,"ph":150,"pl":300,"preset":"S","pw":200,"seq":4,"state":"steady","steady":true,"w":201})"},
      {"no preset near", R"({"state":"settling","seq":5,"has_size":true,"width_mm":90,"length_mm":90,"height_mm":90,"steady":false})",
       true, R"({"h":90,"has_size":true,"l":90,"preset_none":true,"seq":5,"state":"settling","steady":false,"w":90})"},
      {"presets off", R"({"state":"steady","seq":6,"has_size":true,"width_mm":201,"length_mm":299.5,"height_mm":150.2,"steady":true})",
       false, R"({"h":150.2,"has_size":true,"l":299.5,"seq":6,"state":"steady","steady":true,"w":201})"},
      {"no object", R"({"state":"empty","seq":7,"error_code":"no_object","message":"x","has_size":false})", true,
       R"({"has_size":false,"seq":7,"state":"empty","steady":false})"},
      {"calibration error", R"({"state":"error","seq":8,"error_code":"calibration","message":"too tilted","has_size":false})",
       true,
       R"({"error_code":"calibration","error_key":"err.cal_tilt","has_size":false,"seq":8,"state":"error","steady":false})"},
      {"unknown code", R"({"state":"error","seq":9,"error_code":"xyz","has_size":false})", true,
       R"({"error_code":"xyz","error_key":"err.code","has_size":false,"seq":9,"state":"error","steady":false})"},
      {"not an object", "[1]", true, ""},
      {"wrong type", R"({"state":"steady","has_size":"yes"})", true, ""},
      {"not JSON", "{", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ps.Enabled = tc.presetsOn;
    ASSERT_FALSE(e.c->SetPresets(ps));
    auto d = decodeLive(tc.doc);
    if (tc.want.empty()) {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(liveRecord(*e.c, *d), tc.want);
  }
}

// ---- The reconnect loop

TEST(LidarAuto, NoSavedCalibrationNeverConnects) {
  Options o;
  o.AutoStart = true;
  Env e(o);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(testing::Eventually([&] { return e.clock.Pending() == 1; }));  // the loop sleeps
    e.clock.Advance(30s);
  }
  ASSERT_TRUE(testing::Eventually([&] { return e.clock.Pending() == 1; }));
  EXPECT_TRUE(e.script->Recorded().openedWidths.empty());
  EXPECT_EQ(e.app->mode(), "idle");
}

TEST(LidarAuto, ReconnectsWithTheSavedCalibrationAndRespectsManualOff) {
  Options o;
  o.AutoStart = true;
  Env e(o, true);
  ASSERT_TRUE(e.until([&] { return e.app->mode() == "run"; }));
  EXPECT_TRUE(e.c->IsConnected());
  ASSERT_NE(e.c->GetCalibration(), nullptr);
  EXPECT_EQ(e.count("auto_connecting"), 1u);
  EXPECT_EQ(e.count("used_saved"), 1u);

  // A lost camera keeps its calibration and comes back in its mode, without
  // the saved calibration applied again.
  ASSERT_TRUE(e.script->EndRun(testing::CameraLibraryError(-8, "device unplugged")));
  ASSERT_TRUE(e.until([&] { return !e.c->IsConnected(); }));
  ASSERT_NE(e.c->GetCalibration(), nullptr);
  const int opens = static_cast<int>(e.script->Recorded().openedWidths.size());
  ASSERT_TRUE(e.until([&] {
    return e.c->IsConnected() && static_cast<int>(e.script->Recorded().openedWidths.size()) > opens;
  }));
  EXPECT_EQ(e.app->mode(), "run");
  EXPECT_EQ(e.count("used_saved"), 1u);

  // After a manual disconnect the loop leaves the camera alone.
  ASSERT_EQ(e.drive([&] { return e.post("/api/disconnect"); })["ok"], true);
  const size_t after = e.script->Recorded().openedWidths.size();
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(testing::Eventually([&] { return e.clock.Pending() >= 1; }));
    e.clock.Advance(30s);
  }
  ASSERT_TRUE(testing::Eventually([&] { return e.clock.Pending() == 1; }));
  EXPECT_FALSE(e.c->IsConnected());
  EXPECT_EQ(e.script->Recorded().openedWidths.size(), after);
  EXPECT_EQ(e.app->mode(), "idle");
}

// Without devices: the first automatic failure is logged, later ones are
// quiet and retried every 30 s, until a manual attempt fails.
TEST(LidarAuto, NoCameraLoggedOnceUntilAManualFailure) {
  Options o;
  o.AutoStart = true;
  Env e(o, true, [](testing::ScriptedSession& s) { s.versionError = testing::CameraLibraryError(-1, "not loaded"); });
  // Each pass of the loop ends asleep on the clock: its one timer.
  auto pass = [&] {
    EXPECT_TRUE(testing::Eventually([&] { return e.clock.Pending() == 1; }));
    e.clock.Advance(30s);
    EXPECT_TRUE(testing::Eventually([&] { return e.clock.Pending() == 1; }));
  };
  ASSERT_TRUE(testing::Eventually([&] { return e.clock.Pending() == 1; }));
  const std::vector<std::string> first = {"ready", "auto_connecting", "err.no_camera"};
  EXPECT_EQ(e.keys(), first);
  pass();
  pass();
  EXPECT_EQ(e.keys(), first);
  EXPECT_EQ(e.post("/api/connect")["ok"], false);
  pass();
  pass();
  EXPECT_EQ(e.keys(), (std::vector<std::string>{"ready", "auto_connecting", "err.no_camera", "connecting",
                                                "err.no_camera", "auto_connecting", "err.no_camera"}));
  EXPECT_EQ(e.app->mode(), "idle");
}

// Dropping the App ends its loops, the live subscription with its forwarding
// task, and the viewers' connections.
TEST(LidarLive, DroppingTheAppEndsEverything) {
  Options o;
  o.AutoStart = true;
  Env e(o, true, [](testing::ScriptedSession& s) { s.versionError = testing::CameraLibraryError(-1, "not loaded"); });
  ASSERT_EQ(e.post("/api/usesaved")["ok"], true);
  auto v = e.viewer();
  ASSERT_TRUE(v);
  ASSERT_TRUE(testing::Eventually([&] { return CoordinatorPeer::viewers(*e.c) == 1; }));
  e.console->SetLidarPage(nullptr);
  // The console's I/O thread holds the App while it hands over the viewer's
  // socket; wait for that hold to end so that this reset is the last one.
  ASSERT_TRUE(testing::Eventually([&] { return e.app.use_count() == 1; }));
  e.app.reset();
  EXPECT_EQ(CoordinatorPeer::viewers(*e.c), 0);
  auto end = v->WaitEnd(30s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->closeFrame);
  EXPECT_EQ(end->code, 1001);
  EXPECT_TRUE(testing::Eventually([&] { return e.clock.Pending() == 0; })) << "the reconnect loop's timer is gone";
}

}  // namespace
}  // namespace zenu::lidarui
