// The console end to end on the simulated camera of the carried library and
// the real clock: connect, table check in a reference surface beside the box,
// a bench measurement and the two poses of the box calibration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/lidarui/app.h"
#include "base/file.h"
#include "testing/scene/sim_coordinator.h"
#include "testing/tempdir.h"

namespace zenu::lidarui {
namespace {

using nlohmann::json;
using zenu::testing::SimCamera;

struct Bench {
  SimCamera sim{R"({"table_mm": 800})"};
  zenu::testing::TempDir home;
  std::shared_ptr<dimension::Coordinator> c;
  std::shared_ptr<App> app;

  Bench() {
    dimension::Coordinator::Options o;
    o.library = sim.library();
    o.executableDir = sim.exe.path();
    c = dimension::NewCoordinator(std::move(o));
    dimension::FilterConfig filters = dimension::DefaultFilterConfig();
    filters.time_enabled = false;
    c->SetFilters(filters);
    Options opt;
    opt.Dir = home.path() / "lidar";
    opt.DefaultLang = "en";
    app = New(c, opt);
  }
  ~Bench() {
    app.reset();
    c->Shutdown();
  }

  json post(const std::string& path, const std::string& body = "") {
    net::Request r;
    r.method = "POST";
    r.target = r.path = path;
    r.headers = {{"Host", "127.0.0.1:19999"}, {"Origin", "http://127.0.0.1:19999"}};
    r.body = body;
    auto resp = app->ServeHTTP(r);
    EXPECT_EQ(resp.status, 200) << path;
    return json::parse(resp.body, nullptr, false);
  }
  // A measuring action, asked once the live loop shows the box steady: the
  // simulated camera's noise and exposure steps settle first, and the test
  // holds the processors the simulator needs, so the one request is answered.
  json measuring(const std::string& path, const std::string& body = "") {
    zenu::testing::SteadyLive live(*c);
    auto steady = live.Wait();
    EXPECT_TRUE(steady) << steady.error();
    return post(path, body);
  }
  json state() {
    net::Request r;
    r.method = "GET";
    r.target = r.path = "/api/state";
    r.headers = {{"Host", "localhost:19999"}};
    return json::parse(app->ServeHTTP(r).body, nullptr, false);
  }
  std::string logs() {
    std::string out;
    for (const auto& l : app->Log().lines("en")) out += l + "\n";
    return out;
  }
};

std::string boxcal(double w, double l, double h, int pose) {
  return json{{"w", w}, {"l", l}, {"h", h}, {"pose", pose}}.dump();
}

TEST(LidarCamera, TableBoxCalibrationAndBenchMeasurement) {
  Bench b;
  const json conn = b.post("/api/connect");
  ASSERT_EQ(conn, json::parse(R"({"model":"ZNL18","ok":true})")) << b.logs();
  EXPECT_EQ(b.app->mode(), "setup");

  b.sim.control(R"({"op": "place_box", "x": 0.5, "y": 0.5, "width": 0.3, "length": 0.25, "height_mm": 150})");
  ASSERT_EQ(b.post("/api/refroi", R"({"x0":0.02,"y0":0.02,"x1":0.3,"y1":0.3})")["ok"], true);
  const json table = b.post("/api/table");
  ASSERT_EQ(table["ok"], true) << table << b.logs();
  EXPECT_NEAR(table["distance_mm"].get<double>(), 800, 5);

  // With presets on, the record names the preset and the reply is what an
  // app gets: the preset's sizes.
  dimension::PresetSettings ps;
  ps.Enabled = true;
  ps.TolMM = 30;
  ps.Presets = {{.Alias = "M", .W = 170, .L = 280, .H = 150}};
  ASSERT_FALSE(b.c->SetPresets(ps));
  const json m = b.measuring("/api/measure");
  ASSERT_EQ(m["ok"], true) << m << b.logs() << ::testing::PrintToString(b.c->GetLogs()) << b.c->LiveFPS();
  EXPECT_NEAR(m["h"].get<double>(), 150, 3);
  EXPECT_EQ(m["reply"]["status"], "ok");
  EXPECT_EQ(m["reply"]["type"], "dimension");
  EXPECT_EQ(m["preset"], "M");
  EXPECT_EQ(m["pw"], 170);
  EXPECT_EQ(m["reply"]["preset_alias"], "M");
  EXPECT_EQ(m["reply"]["preset_width_mm"], 170);
  EXPECT_NE(b.logs().find("→ preset M (170 × 280 × 150 mm)"), std::string::npos) << b.logs();
  const double w = m["w"], l = m["l"];

  // Pose 1 with the box's sizes, pose 2 with other sizes: started over.
  json r = b.measuring("/api/boxcal", boxcal(w, l, 150, 1));
  ASSERT_EQ(r["ok"], true) << r << b.logs();
  EXPECT_EQ(r["need"], 2);
  EXPECT_EQ(r["restarted"], false);
  r = b.measuring("/api/boxcal", boxcal(w + 1, l, 150, 2));
  ASSERT_EQ(r["ok"], true) << r << b.logs();
  EXPECT_EQ(r["restarted"], true);
  EXPECT_EQ(r["need"], 1);
  EXPECT_EQ(b.state()["poses_done"], json::parse("[2]"));

  // Both poses of one box (sides sorted, within half a millimetre): done.
  r = b.measuring("/api/boxcal", boxcal(l, w + 0.3, 150, 1));
  ASSERT_EQ(r["ok"], true) << r << b.logs();
  r = b.measuring("/api/boxcal", boxcal(w, l, 150, 2));
  ASSERT_EQ(r["ok"], true) << r << b.logs();
  EXPECT_EQ(r["done"], true);
  ASSERT_EQ(r["fit_mm"].size(), 2u);
  EXPECT_EQ(r["scale_assumed"], true);  // one face up in both poses

  const json st = b.state();
  ASSERT_TRUE(st.contains("calibration")) << st;
  EXPECT_TRUE(st["calibration"].contains("box_mm"));
  ASSERT_TRUE(st.contains("saved_calibration")) << st;
  auto file = fs::ReadFile(b.home.path() / "lidar" / "calibration.json");
  ASSERT_TRUE(file);
  const json saved = json::parse(*file);
  EXPECT_TRUE(saved.contains("box"));
  EXPECT_FALSE(saved.contains("points"));
  EXPECT_EQ(saved["saved"], st["saved_calibration"]);
  EXPECT_NE(b.logs().find("Calibration done: pose 1 reads"), std::string::npos) << b.logs();

  // An order measured over the local socket, shown by the page; no webhook set.
  const uint64_t before = b.post("/api/orders")["started"];
  zenu::testing::SteadyLive live(*b.c);
  ASSERT_TRUE(live.Wait());
  const dimension::OrderReply order = b.c->MeasureForOrder("A-1", 0);
  ASSERT_TRUE(order.Res) << order.Res.error();
  ASSERT_EQ((*order.Res)->Status, "ok") << (*order.Res)->ErrorCode << ": " << (*order.Res)->Message;
  const json shown = b.post("/api/ordered", json{{"order", "A-1"}, {"after", before}}.dump());
  EXPECT_EQ(shown["ok"], true) << shown;
  EXPECT_NEAR(shown["h"].get<double>(), 150, 3);
  EXPECT_EQ(b.app->Log().entries().back().m.key, "webhook_off");

  // Run mode from the saved file.
  EXPECT_EQ(b.post("/api/usesaved"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(b.app->mode(), "run");

  // The measurement shown can be saved once a folder is set.
  const msg noDir{"save_no_dir", {}};
  EXPECT_EQ(b.post("/api/save")["error"], noDir.render("en"));
  ASSERT_FALSE(b.c->SetSaveSettings((b.home.path() / "saved").string(), false));
  const json saved2 = b.post("/api/save");
  ASSERT_EQ(saved2["ok"], true) << saved2 << b.logs();
  EXPECT_TRUE(std::filesystem::exists(saved2["path"].get<std::string>()));
}

}  // namespace
}  // namespace zenu::lidarui
