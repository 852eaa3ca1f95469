// The bench console serves the carried page with its policy, and the carried
// library files beside it, only to a loopback Host.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/lidarui/app.h"
#include "agent/lidarui/page/page.h"
#include "testing/scene/scene.h"
#include "testing/scene/scripted_session.h"
#include "testing/tempdir.h"

namespace zenu::lidarui {
namespace {

// Holds a lidar app over a coordinator whose library comes from a scripted session with an empty
// scene; the app and the coordinator share one manual clock.
struct Console {
  testing::TempDir home;
  ManualClock clock;
  std::shared_ptr<testing::ScriptedSession> script = std::make_shared<testing::ScriptedSession>(testing::Scene{});
  std::shared_ptr<dimension::Coordinator> coord;
  std::shared_ptr<App> app;

  Console() {
    dimension::Coordinator::Options co;
    co.clock = &clock;
    co.library = script->Library();
    co.executableDir = "/nonexistent";
    coord = dimension::NewCoordinator(std::move(co));
    Options o;
    o.Dir = home.path() / "lidar";
    o.clock = &clock;
    app = New(coord, o);
  }
  // The app, which was built on the coordinator, is released before the coordinator is shut down.
  ~Console() {
    app.reset();
    coord->Shutdown();
  }

  // The request sets target and path to the same string and carries only a Host header; the
  // loopback default is replaced in the cases that test refusal.
  net::Response get(std::string path, std::string method = "GET", std::string host = "127.0.0.1:19999") {
    net::Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = path;
    r.headers = {{"Host", std::move(host)}};
    return app->ServeHTTP(r);
  }
};

// Compares names exactly and returns the first match, or an empty string, so an absent header
// reads the same as an empty one.
std::string header(const net::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(LidarPageRoutes, PageWithItsPolicyAndTheLibraryBesideIt) {
  Console c;
  auto page = c.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, page::Index());
  EXPECT_EQ(header(page, "Content-Security-Policy"), page::IndexPolicy());
  // Scripts are allowed from the page's own origin and from a hashed inline script.
  EXPECT_NE(page::IndexPolicy().find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(header(page, "X-Frame-Options"), "SAMEORIGIN");

  for (const char* path : {"/vendor/three.min.js", "/vendor/OrbitControls.js"}) {
    SCOPED_TRACE(path);
    auto js = c.get(path);
    ASSERT_EQ(js.status, 200);
    EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
    // Carried files are looked up without the leading slash, for example "vendor/three.min.js".
    EXPECT_EQ(js.body, page::Vendor(std::string(path).substr(1))->bytes);
    EXPECT_EQ(header(js, "Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(header(js, "X-Content-Type-Options"), "nosniff");
  }

  struct Case {
    std::string path, method, host;
    int status;
  };
  // A non-loopback Host gets 403, a method other than GET gets 405, and any path that is not a
  // carried library file gets 404: a license file, the bare folder, a ".." path, or a library name
  // outside /vendor/.
  for (const auto& tc : std::vector<Case>{
           {"/vendor/three.min.js", "GET", "attacker.example", 403},
           {"/vendor/three.min.js", "POST", "127.0.0.1", 405},
           {"/vendor/LICENSE", "GET", "127.0.0.1", 404},
           {"/vendor/", "GET", "127.0.0.1", 404},
           {"/vendor/../index.html", "GET", "127.0.0.1", 404},
           {"/three.min.js", "GET", "127.0.0.1", 404},
       }) {
    // The message names the method, path and host, so that a failing row can be told apart.
    EXPECT_EQ(c.get(tc.path, tc.method, tc.host).status, tc.status) << tc.method << " " << tc.path << " " << tc.host;
  }
}

}  // namespace
}  // namespace zenu::lidarui
