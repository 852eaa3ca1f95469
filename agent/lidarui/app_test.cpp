#include "agent/lidarui/app.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "testing/eventually.h"
#include "testing/scene/scene.h"
#include "testing/scene/scripted_coordinator.h"
#include "testing/scene/scripted_session.h"
#include "testing/tempdir.h"

namespace zenu::dimension {
// Reaches the Coordinator's delivery, as a finished measurement does.
struct CoordinatorPeer {
  static void deliver(Coordinator& c, const MeasurementPtr& r, const OrderMeta* meta) { c.deliver(r, meta); }
  static void waitTasks(Coordinator& c) { c.tasks_.Wait(); }
};
}  // namespace zenu::dimension

namespace zenu::lidarui {

struct AppPeer {
  static void setPose(App& a, int pose, dimension::MeasurementPtr r) {
    std::lock_guard lk(a.mu_);
    a.poses_[pose - 1] = std::move(r);
  }
  static Error connect(App& a, bool automatic) { return a.connect(automatic); }
  static void setMode(App& a, std::string m) {
    std::lock_guard lk(a.mu_);
    a.mode_ = std::move(m);
  }
};

namespace {

using namespace std::chrono_literals;
using dimension::ROI;
using nlohmann::json;
namespace stdfs = std::filesystem;

// Local time is UTC in these tests.
struct FixedTZ {
  FixedTZ() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// The scripted Coordinator, and the console over it with its folder in a
// temporary HOME.
struct Fixture : FixedTZ, testing::ScriptedCoordinator {
  testing::TempDir home;
  std::shared_ptr<App> app;

  explicit Fixture(Options o = {}, bool start = true) {
    opts = std::move(o);
    if (opts.Dir.empty()) opts.Dir = home.path() / ".zenuprint" / "lidar";
    opts.clock = &clock;
    if (start) app = New(c, opts);
  }
  ~Fixture() {
    app.reset();  // may already be gone
    c->Shutdown();
  }
  Options opts;

  stdfs::path dir() const { return opts.Dir; }

  net::Response call(std::string method, std::string target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:19999"}}) {
    net::Request r;
    r.method = std::move(method);
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.headers = std::move(headers);
    r.body = std::move(body);
    return app->ServeHTTP(r);
  }
  json post(const std::string& path, const std::string& body = "{}") {
    auto resp = call("POST", path, body);
    EXPECT_EQ(resp.status, 200) << path << " " << resp.body;
    EXPECT_EQ(resp.contentType, "application/json");
    EXPECT_TRUE(!resp.body.empty() && resp.body.back() == '\n');
    return json::parse(resp.body, nullptr, false);
  }
  json state() {
    auto resp = call("GET", "/api/state");
    EXPECT_EQ(resp.status, 200);
    return json::parse(resp.body, nullptr, false);
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : app->Log().entries()) out.push_back(e.m.key);
    return out;
  }
  bool logged(std::string_view key) const {
    for (const auto& k : keys()) {
      if (k == key) return true;
    }
    return false;
  }
};

std::string rendered(const std::string& key, std::string_view lang, std::vector<Arg> args = {}) {
  return msg{key, std::move(args)}.render(lang);
}

void writeFile(const stdfs::path& p, std::string_view s) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// ---- The guard

TEST(LidarGuard, HostMethodAndOrigin) {
  Fixture f;
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;  // plain body; empty for a JSON answer
  };
  const std::vector<Case> cases = {
      {"GET to an action", "GET", "/api/disconnect", {{"Host", "127.0.0.1:19999"}}, 405, "POST only\n"},
      {"foreign Host", "POST", "/api/disconnect", {{"Host", "192.168.1.5:19999"}}, 403, "forbidden\n"},
      {"other origin", "POST", "/api/disconnect",
       {{"Host", "127.0.0.1:19999"}, {"Origin", "http://evil.example"}}, 403, "forbidden\n"},
      {"localhost without Origin", "POST", "/api/disconnect", {{"Host", "localhost:19999"}}, 200, ""},
      {"[::1] with port", "POST", "/api/disconnect", {{"Host", "[::1]:19999"}}, 200, ""},
      {"bare [::1]", "POST", "/api/disconnect", {{"Host", "[::1]"}}, 200, ""},
      {"own origin", "POST", "/api/disconnect",
       {{"Host", "127.0.0.1:19999"}, {"Origin", "http://127.0.0.1:19999"}}, 200, ""},
      {"Origin null", "POST", "/api/disconnect", {{"Host", "127.0.0.1:19999"}, {"Origin", "null"}}, 403,
       "forbidden\n"},
      {"127.0.0.1 origin, localhost Host", "POST", "/api/disconnect",
       {{"Host", "localhost:19999"}, {"Origin", "http://127.0.0.1:19999"}}, 403, "forbidden\n"},
      {"rebound Host reads state", "GET", "/api/state", {{"Host", "attacker.example:19999"}}, 403, "forbidden\n"},
      {"rebound Host reads the page", "GET", "/", {{"Host", "attacker.example"}}, 403, "forbidden\n"},
      {"rebound Host on an unknown path", "GET", "/nope", {{"Host", "attacker.example"}}, 403, "forbidden\n"},
      {"no Host", "GET", "/api/logs", {}, 403, "forbidden\n"},
      {"state answers any method", "POST", "/api/state", {{"Host", "127.0.0.1"}}, 200, ""},
      {"unknown path", "GET", "/api/nope", {{"Host", "127.0.0.1"}}, 404, "404 page not found\n"},
      {"page below the root", "GET", "/index.html", {{"Host", "127.0.0.1"}}, 404, "404 page not found\n"},
      {"view before a measurement", "GET", "/api/view", {{"Host", "127.0.0.1"}}, 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp = f.call(tc.method, tc.path, "", tc.headers);
    EXPECT_EQ(resp.status, tc.status);
    if (!tc.text.empty()) {
      EXPECT_EQ(resp.body, tc.text);
    }
  }

  auto page = f.call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  auto header = [&](std::string_view name) {
    for (const auto& [k, v] : page.headers) {
      if (k == name) return v;
    }
    return std::string();
  };
  EXPECT_EQ(header("Cache-Control"), "no-store");
  EXPECT_EQ(header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");

  // The hand-off to the web console holds the App weakly.
  auto handoff = f.app->Handler();
  net::Request st;
  st.method = "GET";
  st.target = st.path = "/api/state";
  st.headers = {{"Host", "127.0.0.1:19999"}};
  EXPECT_EQ(handoff->http(st).status, 200);
  f.app.reset();
  EXPECT_EQ(handoff->http(st).status, 404);
}

// ---- The state record

TEST(LidarState, Record) {
  {
    Options o;
    o.Name = "ZenuLidar";
    o.Version = "3.3.0";
    o.Embedded = true;
    o.DefaultLang = "fr";
    Fixture f(o);
    const json st = f.state();
    EXPECT_EQ(st.dump(),
              R"({"app":"ZenuLidar","connected":false,"default_lang":"th","embedded":true,"fps":0,"mode":"idle","poses_done":null,"version":"3.3.0","ws_url":null})");
    // Keys are written in alphabetical order and the answer ends in a line feed.
    auto raw = f.call("GET", "/api/state").body;
    EXPECT_EQ(raw.substr(0, 7), R"({"app":)");
    EXPECT_EQ(raw.back(), '\n');
  }
  for (const std::string url : {"", "ws://127.0.0.1:8181"}) {
    SCOPED_TRACE(url);
    Options o;
    o.DefaultLang = "zh-TW";
    o.WSURL = [url] { return url; };
    o.Commands = true;
    Fixture f(o);
    const json st = f.state();
    EXPECT_EQ(st["default_lang"], "zh-TW");
    EXPECT_EQ(st["ws_url"], url);
    EXPECT_EQ(st["ws_commands"], true);
  }

  Fixture f;
  auto pose = std::make_shared<dimension::MeasurementResult>();
  AppPeer::setPose(*f.app, 1, pose);
  EXPECT_EQ(f.state()["poses_done"], json::parse("[1]"));
  AppPeer::setPose(*f.app, 1, nullptr);
  AppPeer::setPose(*f.app, 2, pose);
  EXPECT_EQ(f.state()["poses_done"], json::parse("[2]"));

  // Frames: absent for the zero and the whole picture.
  EXPECT_FALSE(f.state().contains("roi"));
  EXPECT_EQ(f.post("/api/roi", R"({"x0":0,"y0":0,"x1":1,"y1":1})")["ok"], true);
  EXPECT_FALSE(f.state().contains("roi"));
  EXPECT_EQ(f.post("/api/roi", R"({"x0":0.25,"y0":0.25,"x1":0.75,"y1":0.75})")["ok"], true);
  EXPECT_EQ(f.state()["roi"], json::parse(R"({"x0":0.25,"y0":0.25,"x1":0.75,"y1":0.75})"));

  // Calibration, without and with a box correction.
  dimension::CalibrationResult cal;
  cal.TiltAngleDeg = 1.2;
  cal.PlaneC = 1;
  cal.TableDistanceMM = 812.349;
  cal.PlaneD = 812.349;
  cal.Status = "ok";
  cal.ROI = ROI{0.25, 0.25, 0.75, 0.75};
  ASSERT_FALSE(f.c->SetCalibration(cal));
  EXPECT_EQ(f.state()["calibration"], json::parse(R"({"distance_mm":812.3,"status":"ok","tilt_deg":1.2})"));
  dimension::BoxCorrection box{.A = 1, .B = 0, .Edge = 1, .Beta = 0, .Box = {200, 300, 150},
                               .Fit = {{{200, 300, 150}, {150, 300, 200}}}};
  ASSERT_FALSE(f.c->SetBoxCorrection(box));
  EXPECT_EQ(f.state()["calibration"],
            json::parse(R"({"box_mm":[200,300,150],"distance_mm":812.3,"fit_mm":[[200,300,150],[150,300,200]],"status":"ok","tilt_deg":1.2})"));
}

TEST(LidarState, LogsRenderInTheAskedLanguageWithLocalTime) {
  Fixture f;
  f.clock.Advance(3600s + 2s);  // from 03:04:05 UTC
  f.app->logf("table_ok", 1.234, 812.0);
  auto resp = f.call("GET", "/api/logs?lang=en");
  const json j = json::parse(resp.body);
  ASSERT_EQ(j["logs"].size(), 2u);
  EXPECT_EQ(j["logs"][1], "04:04:07  Table OK: tilt 1.2°, distance 812 mm");
  const json th = json::parse(f.call("GET", "/api/logs?lang=fr").body);
  EXPECT_EQ(th["logs"][1].get<std::string>().substr(10), rendered("table_ok", "th", {1.234, 812.0}));
}

// ---- Files

TEST(LidarFiles, LoadROI) {
  testing::TempDir d;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool ok;
    ROI want;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true, ROI{}},
      {"frame", R"({"x0":0.1,"y0":0.2,"x1":0.6,"y1":0.7})", true, ROI{0.1, 0.2, 0.6, 0.7}},
      {"not JSON", "{x0", false, {}},
      {"wrong type", R"({"x0":"a"})", false, {}},
      {"fails the check", R"({"x0":0.5,"y0":0.5,"x1":0.51,"y1":0.9})", false, {}},
      {"outside the picture", R"({"x0":-0.5,"y0":0,"x1":0.5,"y1":1})", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto p = d.path() / "roi.json";
    stdfs::remove(p);
    if (tc.content) writeFile(p, *tc.content);
    auto got = LoadROI(p);
    EXPECT_EQ(bool(got), tc.ok);
    if (got) {
      EXPECT_EQ(*got, tc.want);
    } else {
      EXPECT_EQ(got.error().Message().rfind(p.string() + ": ", 0), 0u) << got.error();
    }
  }
  // A folder in place of the file cannot be read: the read error as it is.
  stdfs::remove(d.path() / "roi.json");
  stdfs::create_directories(d.path() / "roi.json");
  EXPECT_FALSE(LoadROI(d.path() / "roi.json"));

  // SaveROI: a real frame is written 0644 (folder made), the whole picture deletes.
  const auto p = d.path() / "sub" / "ref_roi.json";
  ASSERT_FALSE(SaveROI(p, ROI{0.1, 0.2, 0.6, 0.7}));
  EXPECT_EQ(*fs::ReadFile(p), "{\n  \"x0\": 0.1,\n  \"y0\": 0.2,\n  \"x1\": 0.6,\n  \"y1\": 0.7\n}");
  EXPECT_EQ(stdfs::status(p).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);
  ASSERT_FALSE(SaveROI(p, ROI{0, 0, 1, 1}));
  EXPECT_FALSE(stdfs::exists(p));
  EXPECT_FALSE(SaveROI(p, ROI{}));  // already gone: no error
}

TEST(LidarFiles, FramesRestoredAtStartAndRefOffDeletesTheFile) {
  Fixture f({}, false);
  writeFile(f.dir() / "roi.json", R"({"x0":0.1,"y0":0.1,"x1":0.9,"y1":0.9})");
  writeFile(f.dir() / "ref_roi.json", R"({"x0":0.6,"y0":0.6,"x1":0.9,"y1":0.9})");
  f.app = New(f.c, f.opts);
  EXPECT_EQ(f.c->GetROI(), (ROI{0.1, 0.1, 0.9, 0.9}));
  EXPECT_EQ(f.c->GetRefROI(), (ROI{0.6, 0.6, 0.9, 0.9}));
  EXPECT_EQ(f.keys(), std::vector<std::string>{"ready"});

  EXPECT_EQ(f.post("/api/refroi", "{}"), json::parse(R"({"ok":true})"));
  EXPECT_FALSE(stdfs::exists(f.dir() / "ref_roi.json"));
  EXPECT_EQ(f.c->GetRefROI(), ROI{});
  EXPECT_EQ(f.keys().back(), "ref_off");

  EXPECT_EQ(f.post("/api/roi", R"({"x0":0.2,"y0":0.2,"x1":0.5,"y1":0.5})")["ok"], true);
  EXPECT_EQ(f.keys().back(), "frame_set");
  EXPECT_EQ(*LoadROI(f.dir() / "roi.json"), (ROI{0.2, 0.2, 0.5, 0.5}));

  // Refusals leave the frame and its file alone.
  auto bad = f.post("/api/roi", "[1,2]");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], rendered("bad_frame", "th"));
  auto r = f.call("POST", "/api/roi?lang=en", R"({"x0":0.2,"y0":0.2,"x1":0.21,"y1":0.5})",
                  {{"Host", "127.0.0.1"}});
  EXPECT_EQ(json::parse(r.body)["error"], rendered("frame_too_small", "en"));
  auto big = f.call("POST", "/api/roi", std::string(5000, ' ') + "{}", {{"Host", "127.0.0.1"}, {"X-Lang", "en"}});
  EXPECT_EQ(json::parse(big.body)["error"], rendered("bad_frame", "en"));
  EXPECT_EQ(f.c->GetROI(), (ROI{0.2, 0.2, 0.5, 0.5}));
}

TEST(LidarFiles, FramesSkippedWhenUnusable) {
  Fixture f({}, false);
  writeFile(f.dir() / "roi.json", "garbage");
  writeFile(f.dir() / "ref_roi.json", R"({"x0":0.5,"y0":0.5,"x1":0.51,"y1":0.9})");
  f.app = New(f.c, f.opts);
  EXPECT_EQ(f.c->GetROI(), ROI{});
  EXPECT_EQ(f.c->GetRefROI(), ROI{});
}

constexpr std::string_view kBox =
    R"(, "box": {"a": 1, "b": 0, "edge_mm": 1.5, "box_mm": [200, 300, 150], "fit_mm": [[200, 300, 150], [150, 300, 200]]})";

std::string calibrationFile(std::string_view box = kBox, std::string_view status = "ok", std::string_view x1 = "0.8") {
  return fmt::format(R"({{
  "table_distance_mm": 1000, "tilt_angle_deg": 0.4, "plane_a": 0, "plane_b": 0, "plane_c": 1, "plane_d": 1000,
  "status": "{}", "message": "Calibrated", "median_z": 1000,
  "roi": {{"x0": 0.2, "y0": 0.2, "x1": {}, "y1": 0.8}}{},
  "saved": "2026-12-14 09:05"}})",
                     status, x1, box);
}

TEST(LidarFiles, SavedCalibration) {
  const std::string good = calibrationFile();
  std::string badBox(kBox);
  badBox.replace(badBox.find(R"("a": 1)"), 6, R"("a": 5)");
  struct Case {
    const char* name;
    std::optional<std::string> content;
  };
  const std::vector<Case> none = {
      {"missing", std::nullopt},
      {"without box", calibrationFile("")},
      {"garbage", "\x01\x02 not json"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"no calibration keys", R"({"saved": "2026-12-14 09:05"})"},
      {"box failing its check", calibrationFile(badBox)},
      {"frame failing its check", calibrationFile(kBox, "ok", "0.21")},
      {"refused calibration", calibrationFile(kBox, "error")},
  };
  for (const auto& tc : none) {
    SCOPED_TRACE(tc.name);
    Fixture f({}, false);
    if (tc.content) writeFile(f.dir() / "calibration.json", *tc.content);
    f.app = New(f.c, f.opts);
    EXPECT_FALSE(f.state().contains("saved_calibration"));
    auto r = f.post("/api/usesaved");
    EXPECT_EQ(r["error"], rendered("no_saved", "th"));
    EXPECT_EQ(f.app->mode(), "idle");
  }

  Fixture f({}, false);
  writeFile(f.dir() / "calibration.json", good);
  f.app = New(f.c, f.opts);
  EXPECT_EQ(f.state()["saved_calibration"], "2026-12-14 09:05");
  EXPECT_EQ(f.post("/api/usesaved"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(f.app->mode(), "run");
  EXPECT_EQ(f.c->GetROI(), (ROI{0.2, 0.2, 0.8, 0.8}));
  ASSERT_NE(f.c->GetCalibration(), nullptr);
  EXPECT_EQ(f.c->GetCalibration()->Box->Edge, 1.5);
  EXPECT_EQ(*LoadROI(f.dir() / "roi.json"), (ROI{0.2, 0.2, 0.8, 0.8}));
  const auto keys = f.keys();
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], "used_saved");
  EXPECT_EQ(keys.back(), "run_started");
  EXPECT_EQ(f.app->Log().entries().back().m.render("en"), "Measuring — size shown every 3 s");
  // Run mode again: no second "run_started"; set-up leaves it.
  EXPECT_EQ(f.post("/api/run")["ok"], true);
  EXPECT_EQ(f.keys().size(), keys.size());
  EXPECT_EQ(f.post("/api/setup")["ok"], true);
  EXPECT_EQ(f.app->mode(), "setup");
}

// ---- Run, box calibration refusals, orders

TEST(LidarRoutes, RefusalsWithoutCameraOrCalibration) {
  Fixture f;
  struct Case {
    const char* name;
    std::string path, body, key;
  };
  const std::vector<Case> cases = {
      {"run uncalibrated", "/api/run", "{}", "err.not_calibrated"},
      {"size too small", "/api/boxcal", R"({"w":49.9,"l":300,"h":150,"pose":1})", "box_size_range"},
      {"size too large", "/api/boxcal", R"({"W":200,"L":2000.1,"H":150,"Pose":1})", "box_size_range"},
      {"size missing", "/api/boxcal", R"({"w":200,"l":300,"pose":1})", "box_size_range"},
      {"pose 3", "/api/boxcal", R"({"w":200,"l":300,"h":150,"pose":3})", "incomplete"},
      {"pose as text", "/api/boxcal", R"({"w":200,"l":300,"h":150,"pose":"1"})", "incomplete"},
      {"not JSON", "/api/boxcal", "nope", "incomplete"},
      {"no table", "/api/boxcal", R"({"w":200,"L":300,"h":150,"POSE":2})", "check_table"},
      {"table without camera", "/api/table", "", "err.not_connected"},
      {"measure without camera", "/api/measure", "", "err.not_connected"},
      {"save before a measurement", "/api/save", "", "nothing_measured"},
      {"ordered unreadable", "/api/ordered", R"({"after":-1})", "incomplete"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = f.call("POST", tc.path, tc.body, {{"Host", "127.0.0.1"}, {"X-Lang", "en"}});
    ASSERT_EQ(r.status, 200);
    const json j = json::parse(r.body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], rendered(tc.key, "en"));
  }
  EXPECT_EQ(f.app->mode(), "idle");
  // The bench measurement's failure carries the app's reply.
  const json m = json::parse(f.call("POST", "/api/measure", "", {{"Host", "127.0.0.1"}}).body);
  EXPECT_EQ(m["reply"]["status"], "error");
  EXPECT_EQ(m["reply"]["error_code"], "not_connected");
}

TEST(LidarRoutes, OrderedShowsOnlyTheMatchingOrder) {
  Fixture f;
  EXPECT_EQ(f.post("/api/orders"), json::parse(R"({"started":0})"));
  // Order B runs (not measured: no camera); the page asks for A.
  (void)f.c->MeasureForOrder("B", 0);
  EXPECT_EQ(f.post("/api/orders")["started"], 1);
  auto r = f.post("/api/ordered", R"({"order":"A","after":0,"error_code":"not_stable","error":"moving"})");
  EXPECT_EQ(r, json::parse(fmt::format(R"({{"error":{},"ok":false}})",
                                       json(rendered("err.not_stable", "th")).dump())));
  EXPECT_EQ(f.keys().back(), "measure_failed");
  // B itself has no result either: the posted error, by its code.
  r = f.post("/api/ordered", R"({"order":"B","after":0,"error_code":"xyz","error":""})");
  EXPECT_EQ(r["error"], rendered("err.code", "th", {"xyz"}));
}

// ---- Webhook lines

struct Receiver {
  explicit Receiver(int status) : srv(net::Options{}) {
    srv.Handle("/hook", [status](const net::Request&) { return net::Response{status, "text/plain", "x", {}}; });
    EXPECT_FALSE(srv.Listen());
    th = std::thread([this] { (void)srv.Serve(); });
  }
  ~Receiver() {
    (void)srv.Close();
    th.join();
  }
  net::Server srv;
  std::thread th;
};

TEST(LidarWebhook, ResultLines) {
  auto ok = std::make_shared<dimension::MeasurementResult>();
  ok->Status = "ok";
  ok->WidthMM = 200;
  ok->LengthMM = 300;
  ok->HeightMM = 150;
  struct Case {
    const char* name;
    int status;  // 0: nobody listens
    std::string order, key;
  };
  const std::vector<Case> cases = {
      {"accepted", 200, "ORD-1", "webhook_sent"},
      {"refused", 500, "", "webhook_failed"},
      {"closed port", 0, "ORD-3", "webhook_error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    std::optional<Receiver> rcv;
    uint16_t port = 1;
    if (tc.status != 0) {
      rcv.emplace(tc.status);
      port = rcv->srv.BoundPort();
    }
    f.c->SetWebhook(true, fmt::format("http://user:pass@127.0.0.1:{}/hook?token=s3cret", port));
    const dimension::OrderMeta meta{.OrderNumber = tc.order, .Delay = 0, .TotalTimeMs = 1};
    dimension::CoordinatorPeer::deliver(*f.c, ok, &meta);
    dimension::CoordinatorPeer::waitTasks(*f.c);
    const auto e = f.app->Log().entries().back();
    EXPECT_EQ(e.m.key, tc.key);
    ASSERT_GE(e.m.args.size(), 2u);
    EXPECT_EQ(e.m.args[0].text(), tc.order.empty() ? "—" : tc.order);
    if (tc.status != 0) {
      EXPECT_EQ(e.m.args[1].integer(), tc.status);
    }
    for (const auto& line : f.app->Log().lines("en")) {
      EXPECT_EQ(line.find("pass"), std::string::npos) << line;
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      EXPECT_EQ(line.find("/hook"), std::string::npos) << line;
    }
  }
}

// The Coordinator outlives the console: a webhook answered after the App is
// gone finds no App to log into (AddressSanitizer sees any write to it).
TEST(LidarWebhook, AResultAfterTheAppIsGoneIsDropped) {
  Fixture f;
  std::atomic<bool> arrived{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  net::Server srv(net::Options{});
  srv.Handle("/hook", [&arrived, released](const net::Request&) {
    arrived = true;
    released.wait();
    return net::Response{200, "text/plain", "x", {}};
  });
  ASSERT_FALSE(srv.Listen());
  std::thread th([&] { (void)srv.Serve(); });

  auto ok = std::make_shared<dimension::MeasurementResult>();
  ok->Status = "ok";
  f.c->SetWebhook(true, fmt::format("http://127.0.0.1:{}/hook", srv.BoundPort()));
  const dimension::OrderMeta meta{.OrderNumber = "ORD-9", .Delay = 0, .TotalTimeMs = 1};
  dimension::CoordinatorPeer::deliver(*f.c, ok, &meta);
  EXPECT_TRUE(testing::Eventually([&] { return arrived.load(); }));
  std::weak_ptr<App> gone = f.app;
  f.app.reset();
  EXPECT_TRUE(gone.expired());
  release.set_value();
  dimension::CoordinatorPeer::waitTasks(*f.c);

  // A console made again on the same Coordinator logs its own results.
  f.app = New(f.c, f.opts);
  dimension::CoordinatorPeer::deliver(*f.c, ok, &meta);
  dimension::CoordinatorPeer::waitTasks(*f.c);
  EXPECT_EQ(f.app->Log().entries().back().m.key, "webhook_sent");
  (void)srv.Close();
  th.join();
}

// ---- Connection races

TEST(LidarConnect, FailureAnswersItsMessage) {
  Fixture f;
  f.script->openError = testing::CameraLibraryError(-1, "no device");
  auto r = f.drive([&] { return f.call("POST", "/api/connect", "", {{"Host", "127.0.0.1"}, {"X-Lang", "en"}}); });
  const json j = json::parse(r.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(f.keys()[1], "connecting");
  EXPECT_EQ(f.app->mode(), "idle");
}

// A failed automatic attempt is logged once; a manual failure makes the next
// automatic one speak again; after a manual disconnect automatic attempts give up.
TEST(LidarConnect, AutomaticAttemptsQuietAndManualOff) {
  Fixture f;
  auto attempt = [&](bool automatic) {
    f.script->openError = testing::CameraLibraryError(-1, "no device");
    const size_t before = f.keys().size();
    Error err = f.drive([&] { return AppPeer::connect(*f.app, automatic); });
    EXPECT_TRUE(err);
    auto keys = f.keys();
    return std::vector<std::string>(keys.begin() + static_cast<long>(before), keys.end());
  };
  auto first = attempt(true);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "auto_connecting");
  EXPECT_TRUE(attempt(true).empty());
  EXPECT_EQ(attempt(false).at(0), "connecting");
  EXPECT_EQ(attempt(true).at(0), "auto_connecting");

  EXPECT_EQ(f.post("/api/disconnect")["ok"], true);
  f.script->openError.reset();
  const size_t before = f.keys().size();
  EXPECT_TRUE(AppPeer::connect(*f.app, true));
  EXPECT_EQ(f.keys().size(), before);
  EXPECT_FALSE(f.c->IsConnected());
  // A manual connect clears it.
  EXPECT_EQ(f.drive([&] { return f.post("/api/connect"); })["ok"], true);
  EXPECT_FALSE(f.drive([&] { return AppPeer::connect(*f.app, true); }));
}

TEST(LidarConnect, ConnectsIntoSetupAndDisconnects) {
  Fixture f;
  auto r = f.drive([&] { return f.post("/api/connect"); });
  EXPECT_EQ(r, json::parse(R"({"model":"ZNL18","ok":true})"));
  EXPECT_EQ(f.app->mode(), "setup");
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"ready", "connecting", "connected"}));
  const json st = f.state();
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["model"], "ZNL18");
  // Connecting again while connected: no new attempt, mode kept.
  AppPeer::setMode(*f.app, "run");
  EXPECT_EQ(f.post("/api/connect")["ok"], true);
  EXPECT_EQ(f.app->mode(), "run");
  EXPECT_EQ(f.keys().size(), 3u);
  AppPeer::setPose(*f.app, 1, std::make_shared<dimension::MeasurementResult>());
  EXPECT_EQ(f.post("/api/disconnect"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(f.app->mode(), "idle");
  EXPECT_FALSE(f.c->IsConnected());
  EXPECT_EQ(f.state()["poses_done"], nullptr);
  EXPECT_EQ(f.keys().back(), "disconnected");
}

// A disconnect while a connection attempt waits for the camera's frames ends
// disconnected and idle; state and logs keep answering meanwhile.
TEST(LidarConnect, DisconnectDuringAConnect) {
  Fixture f;
  auto connecting = std::async(std::launch::async, [&] { return f.post("/api/connect"); });
  ASSERT_TRUE(testing::Eventually([&] { return f.script->Recorded().running; }));
  auto disconnecting = std::async(std::launch::async, [&] { return f.post("/api/disconnect"); });
  // The disconnect waits for the attempt; the read routes do not.
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(f.state()["mode"], "idle");
    EXPECT_EQ(f.call("GET", "/api/logs").status, 200);
  }
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (disconnecting.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    if (f.clock.Pending() > 0) f.step();
  }
  ASSERT_EQ(disconnecting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(disconnecting.get()["ok"], true);
  (void)connecting.get();
  EXPECT_FALSE(f.c->IsConnected());
  EXPECT_EQ(f.app->mode(), "idle");
  EXPECT_EQ(f.state()["connected"], false);
  // The disconnect waited for the attempt: the camera it opened is closed.
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"ready", "connecting", "connected", "disconnected"}));
  EXPECT_EQ(f.script->Recorded().closes, 1);
}

// State polls against connects, disconnects, frames and webhook callbacks:
// every poll answers whole while the actions run, and every action does
// what it does alone.
TEST(LidarConcurrency, StatePollsAgainstActions) {
  Fixture f;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lk(mu);
    faults.push_back(std::move(what));
  };
  std::array<std::atomic<int>, 2> polls{};
  std::vector<std::thread> pollers;
  for (size_t i = 0; i < polls.size(); i++) {
    pollers.emplace_back([&, i] {
      while (!done) {
        const auto st = f.call("GET", "/api/state");
        const json j = json::parse(st.body, nullptr, false);
        const bool whole = st.status == 200 && j.is_object() && j.contains("mode") && j.contains("connected") &&
                           j["connected"].is_boolean() &&
                           (j["mode"] == "idle" || j["mode"] == "setup" || j["mode"] == "run");
        if (!whole) fault(fmt::format("state {}: {}", st.status, st.body));
        const auto logs = f.call("GET", "/api/logs?lang=en");
        if (logs.status != 200 || !json::parse(logs.body, nullptr, false).is_object()) {
          fault(fmt::format("logs {}: {}", logs.status, logs.body));
        }
        const auto view = f.call("GET", "/api/view");
        if (view.status != 200 && view.status != 404) fault(fmt::format("view {}: {}", view.status, view.body));
        polls[i]++;
      }
    });
  }
  // The pollers are under way before the first action and after the last.
  auto pollersRan = [&](std::array<int, 2> after) {
    return testing::Eventually([&] { return polls[0] > after[0] && polls[1] > after[1]; });
  };
  ASSERT_TRUE(pollersRan({0, 0}));

  auto ok = std::make_shared<dimension::MeasurementResult>();
  ok->Status = "ok";
  f.c->SetWebhook(true, "http://127.0.0.1:1/hook");
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(f.drive([&] { return f.post("/api/connect"); }), json::parse(R"({"model":"ZNL18","ok":true})"));
    EXPECT_EQ(f.app->mode(), "setup");
    EXPECT_EQ(f.post("/api/roi", R"({"x0":0.1,"y0":0.1,"x1":0.9,"y1":0.9})")["ok"], true);
    EXPECT_EQ(f.c->GetROI(), (ROI{0.1, 0.1, 0.9, 0.9}));
    EXPECT_EQ(f.post("/api/refroi", "{}"), json::parse(R"({"ok":true})"));
    const dimension::OrderMeta meta{.OrderNumber = "R", .Delay = 0, .TotalTimeMs = 1};
    dimension::CoordinatorPeer::deliver(*f.c, ok, &meta);
    EXPECT_EQ(f.post("/api/setup")["ok"], true);
    EXPECT_EQ(f.post("/api/disconnect"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(f.app->mode(), "idle");
    EXPECT_FALSE(f.c->IsConnected());
  }
  dimension::CoordinatorPeer::waitTasks(*f.c);
  EXPECT_TRUE(pollersRan({polls[0], polls[1]}));
  done = true;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(f.app->mode(), "idle");
  EXPECT_EQ(f.state()["connected"], false);
  // Each round connected, disconnected and had its webhook call fail.
  const auto keys = f.keys();
  for (const char* key : {"connected", "disconnected", "webhook_error"}) {
    EXPECT_EQ(std::ranges::count(keys, key), 3) << key;
  }
}

TEST(LidarBox, SameBox) {
  struct Case {
    std::array<double, 3> a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {{300, 200, 150}, {200.3, 300, 149.6}, true},
      {{300, 200, 150}, {301, 200, 150}, false},
      {{300, 200, 150}, {300.5, 199.5, 150}, true},
      {{300, 200, 150}, {300.51, 200, 150}, false},
      {{0, 0, 0}, {300, 200, 150}, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(sameBox(tc.a, tc.b), tc.same);
}

}  // namespace
}  // namespace zenu::lidarui
