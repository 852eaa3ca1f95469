/*
 * Exercises the console end to end through real loopback HTTP and WebSocket requests, and through
 * renderPage and whileEnabled called directly. The Console fixture writes a configuration into a
 * temporary folder and runs the configure hook. It then builds the client, makes a server on port
 * 0, runs Start on its own thread and waits until BoundPort is set. TearDown reverses this: it
 * stops the client loop first, then shuts the server down and joins its thread. Most tests are
 * case tables whose cases run in order on shared stored state. A few swap process-wide state (log
 * output, the current error reporter, XDG_CONFIG_HOME) and put it back at the end.
 */
#include "agent/server/server.h"

#include "agent/applog/applog.h"
#include "agent/autostart/autostart.h"
#include "agent/client/api.h"
#include "agent/errreport/errreport.h"
#include "agent/platform/signature.h"
#include "agent/updater/updater.h"
#include "agent/wsserver/wsserver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/context.h"
#include "testing/eventually.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/reportsink/report_sink.h"
#include "testing/tempdir.h"
#include "testing/wstest/wsclient.h"

namespace zenu::server {
namespace {

using namespace std::chrono_literals;

// The cases sit on both sides of the 8-byte boundary. "12345678" is 8 bytes and shows only "****".
// "123456789" is 9 bytes, so it keeps its first 4 ("1234"), then "****", then its last 4 ("6789").
TEST(MaskKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "****"}, {"12345678", "****"}, {"123456789", "1234****6789"},
      {"zk_live_abcdefghijkl", "zk_l****ijkl"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(maskKey(key), want) << key;
}

// Outside values may stand only in element text, in ordinary attributes and
// in the one JSON block: never in other scripts nor in URL, event or style
// attributes, where escaping for HTML does not make them safe.
TEST(Templates, NoTagsInScriptsOrDangerousAttributes) {
  // Group 1 is the attribute name and group 2 its value in double-quoted, single-quoted or bare
  // form. icase also catches upper-case names, and on[a-z]+ covers every event-handler attribute.
  std::regex attr(R"(\s(href|src|style|on[a-z]+)\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))", std::regex::icase);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(ZENU_CONSOLE_TEMPLATES)) {
    // Only .html files are checked and counted; any other file in the folder is ignored.
    if (e.path().extension() != ".html") continue;
    files++;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Scripts are found by plain search: a regular expression over a long
    // script body recurses once per character.
    for (size_t at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
      // open is the '>' that ends the opening tag. The text between at and open holds the tag's
      // attributes, which decide whether this is the JSON block.
      size_t open = text.find('>', at);
      ASSERT_NE(open, std::string::npos) << e.path();
      size_t close = text.find("</script>", open);
      ASSERT_NE(close, std::string::npos) << e.path() << ": an unclosed script";
      // Only a script whose opening tag mentions application/json may carry tags, because its
      // content is parsed as data and never run.
      bool jsonBlock = text.substr(at, open - at).find("application/json") != std::string::npos;
      if (!jsonBlock) {
        // The search runs from the end of the opening tag up to the closing tag, so a tag anywhere
        // in the body counts.
        EXPECT_EQ(text.substr(open, close - open).find("{{"), std::string::npos) << e.path() << ": a tag in a script";
      }
    }
    for (std::sregex_iterator it(text.begin(), text.end(), attr), end; it != end; ++it) {
      // Each matched URL, style or event attribute value must hold no "{{" at all, quoted or not.
      EXPECT_EQ((*it)[2].str().find("{{"), std::string::npos) << e.path() << ": a tag in " << (*it)[1];
    }
  }
  // Pinning the exact number of .html files means an empty or wrong folder cannot pass with
  // nothing checked. Adding or removing a template also fails here until the count is updated.
  EXPECT_EQ(files, 14);
}

// A console on a free loopback port, with a client made from a configuration
// in a temporary folder and a fixed printer list.
class Console : public ::testing::Test {
 protected:
  // The order matters. The file and InitAt come first so configure can update the stored
  // configuration, and configure runs before client::New so the client is built from those
  // settings. The printer list is fixed so pages and routes do not depend on the machine.
  void start(bool accountDisabled = false) {
    // account_disabled is written into the file so the account guard starts in the state the test
    // chooses.
    ASSERT_FALSE(fs::WriteFile(dir.path() / "config.json",
                               std::string(R"({"account_disabled": )") + (accountDisabled ? "true" : "false") + "}"));
    ASSERT_FALSE(config::InitAt(dir.path()));
    if (configure) configure();
    cloud = client::New(clientOpts);
    Deps deps;
    deps.listPrinters = [] {
      return Result<std::vector<printer::Printer>>(std::vector<printer::Printer>{{"Label <1>", true, {}}});
    };
    // The lambda reads cfg through this, so values a test puts into cfg before start are what
    // every request sees.
    if (!realConfig) deps.getConfig = [this] { return cfg; };
    // Port 0 lets the system pick a free loopback port; the chosen one is read back from
    // BoundPort.
    auto s = New("127.0.0.1:0", cloud.get(), upd.get(), deps);
    ASSERT_TRUE(s.has_value()) << s.error();
    srv = std::move(*s);
    if (wsChange) srv->SetWSChangeCallback(wsChange);
    // Start blocks until Shutdown, so it runs on th; its result is kept in served for TearDown to
    // check.
    th = std::thread([this] { served = srv->Start(); });
    // BoundPort stays 0 until Start has bound the address, so waiting here keeps the first request
    // from racing the listener.
    ASSERT_TRUE(testing::Eventually([&] { return srv->BoundPort() != 0; }));
    port = srv->BoundPort();
  }
  // A client configured for a fake cloud, on a manual clock.
  void useFakeCloud() {
    // Must run before start: it sets clientOpts and configure, and both are only read inside
    // start.
    fake = std::make_unique<testing::FakeCloud>();
    // The client's retry waits go through this manual clock, so a test moves time on by hand.
    clientOpts.clock = &clock;
    configure = [this] {
      ASSERT_FALSE(config::Update([&](config::Config& c) {
        c.ServerURL = fake->URL();
        c.APIKey = "zk_test_key";
      }));
    };
  }
  // Runs the client's loop until the test ends.
  void runClient() {
    // The cancel function is kept so TearDown can end the loop before joining runner.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancelRun = cancel;
    runner = std::thread([this, ctx = ctx] { cloud->Run(ctx); });
  }
  // The client loop is cancelled and joined before the console shuts down. Start must then return
  // no error, since it reports none after Shutdown.
  void TearDown() override {
    if (runner.joinable()) {
      cancelRun();
      runner.join();
    }
    if (srv) {
      EXPECT_FALSE(srv->Shutdown(5s));
      th.join();
      EXPECT_FALSE(served);
    }
  }

  testing::TempDir dir;
  std::unique_ptr<testing::FakeCloud> fake;  // with useFakeCloud
  ManualClock clock;
  std::function<void()> configure;  // runs before the client is made
  bool realConfig = false;          // the console reads the stored configuration, not cfg
  std::function<void(bool, int)> wsChange;
  client::Options clientOpts;
  config::Config cfg;
  std::unique_ptr<client::Client> cloud;
  // Declared before srv, so members are destroyed in reverse order and srv goes first.
  std::unique_ptr<updater::Updater> upd;  // outlives the console, whose tasks use it
  std::unique_ptr<Server> srv;
  std::thread th;
  Error served;
  uint16_t port = 0;
  CancelFunc cancelRun;
  std::thread runner;  // the client's loop
};

// A 9-byte key, so the settings page must show it as "1234****6789".
TEST_F(Console, RouteTable) {
  cfg.APIKey = "123456789";
  start();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string method, target;
    testing::Headers headers;
    int status;
    std::string contentType;
    std::string bodyHas;
  };
  // Each case checks status, exact content type and a piece of the body. The foreign Host is
  // refused with 403 before any route. The cross-site POST under /lidar/ is refused with 403 even
  // though no lidar page is attached, because the guard runs first. Without a page, /lidar/
  // answers 404 with a plain explanation.
  const Case cases[] = {
      {"GET", "/", {}, 200, "text/html; charset=utf-8", "id=\"page-overview\""},
      {"GET", "/scale-setup", {}, 200, "text/html; charset=utf-8", "id=\"page-scale-setup\""},
      {"GET", "/sentry", {}, 200, "text/html; charset=utf-8", "id=\"page-sentry\""},
      {"GET", "/settings", {}, 200, "text/html; charset=utf-8", "\"api_key\":\"1234****6789\""},
      {"POST", "/", {}, 405, "text/plain; charset=utf-8", "Method Not Allowed"},
      {"GET", "/nowhere", {}, 404, "text/plain; charset=utf-8", "404 page not found"},
      {"GET", "/logo.png", {}, 200, "image/png", "PNG"},
      {"GET", "/lidar/", {}, 404, "text/plain; charset=utf-8", "box measurement is not available on this computer\n"},
      {"GET", "/lidar/api/status", {}, 404, "text/plain; charset=utf-8", "box measurement is not available"},
      {"GET", "/", {{"Host", "rebound.example:" + std::to_string(port)}}, 403, "text/plain; charset=utf-8", "forbidden"},
      {"POST", "/lidar/api/x", {{"Origin", "https://evil.example"}}, 403, "text/plain; charset=utf-8", "forbidden"},
  };
  for (const auto& c : cases) {
    auto r = testing::HttpDo(port, c.method, c.target, c.headers);
    ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->contentType, c.contentType) << c.method << " " << c.target;
    EXPECT_NE(r->body.find(c.bodyHas), std::string::npos) << c.method << " " << c.target << ": " << r->body;
  }
  // The Dimension page is served with no Coordinator attached, but dimensionShown is false, so the
  // navigation has no link to it.
  auto page = testing::HttpGet(port, "/dimension");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200) << "served without a Coordinator";
  EXPECT_EQ(page->body.find("href=\"/dimension\""), std::string::npos) << "no Dimension tab";
  EXPECT_EQ(page->Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(page->Header("X-Content-Type-Options"), "nosniff");
  auto logo = testing::HttpGet(port, "/logo.png");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->Header("Cache-Control"), "public, max-age=86400");
  // "/lidar" without the slash is redirected with 301 to "/lidar/", for GET and POST alike.
  for (const char* method : {"GET", "POST"}) {
    auto moved = testing::HttpDo(port, method, "/lidar");
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->Header("Location"), "/lidar/");
  }
}

// The lidar console, attached while serving, sees its paths without "/lidar",
// for plain requests and upgrades alike.
TEST_F(Console, LidarHandOff) {
  // The page is attached after Start, so this also shows that each request reads the current lidar
  // reference.
  start();
  std::mutex mu;
  std::string upgradedPath;
  auto page = std::make_shared<LidarPage>();
  // Echoing both path and target shows that "/lidar" is removed from each. The query, with its
  // percent-escape, passes through untouched.
  page->http = [](const net::Request& r) {
    return net::Response{200, "text/plain", "path=" + r.path + " target=" + r.target, {}};
  };
  // Runs on the server's thread, so the path is recorded under mu. Closing with 1000 lets the
  // client's WaitEnd see that code, and returning no events leaves nothing more to handle.
  page->ws = [&](std::shared_ptr<net::WsConn> c, const net::Request& r) -> std::shared_ptr<net::WsEvents> {
    std::lock_guard lk(mu);
    upgradedPath = r.path;
    c->Close(1000, "bye");
    return nullptr;
  };
  srv->SetLidarPage(page);
  auto r = testing::HttpGet(port, "/lidar/api/status?x=%2F1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "path=/api/status target=/api/status?x=%2F1");
  auto root = testing::HttpGet(port, "/lidar/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->body, "path=/ target=/");
  auto ws = testing::WsClient::Dial(port, {.path = "/lidar/api/live"});
  ASSERT_TRUE(ws.has_value()) << ws.error();
  auto end = (*ws)->WaitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 1000);
  // Taken again because upgradedPath was written on the server's thread.
  std::lock_guard lk(mu);
  EXPECT_EQ(upgradedPath, "/api/live");
}

// Hostile text from the cloud and the configuration stays text in the page
// and data in the JSON block.
TEST_F(Console, HostilePageData) {
  // renderPage is called directly with chosen data, so no request is involved.
  start();
  // Markup-laden text that would close a script and add an element if it were not escaped.
  const std::string evil = "</script><img src=x onerror=alert(1)>";
  PageData d;
  d.Status.CompanyName = evil;
  d.Status.LastError = evil;
  d.Status.ServerURL = evil;
  d.Config.ServerURL = evil;
  d.Printers = {{evil, false, {}}};
  d.ActiveTab = "overview";
  auto page = srv->renderPage("page_overview.html", d);
  ASSERT_TRUE(page.has_value()) << page.error();
  // The raw element must be absent and its escaped form present, so the text stays text.
  EXPECT_EQ(page->find("<img src=x"), std::string::npos);
  EXPECT_NE(page->find("&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // The JSON block is found by its exact opening tag; its content ends at the next closing script
  // tag.
  const std::string open = "<script type=\"application/json\" id=\"page-data\">";
  size_t at = page->find(open);
  ASSERT_NE(at, std::string::npos);
  size_t close = page->find("</script>", at);
  // With exceptions off, a parse failure gives a discarded value rather than throwing, and the
  // next assertion reports it.
  auto data = nlohmann::json::parse(page->substr(at + open.size(), close - at - open.size()), nullptr, false);
  ASSERT_FALSE(data.is_discarded());
  EXPECT_EQ(data["Status"]["company_name"], evil);
  EXPECT_EQ(data["Config"]["server_url"], evil);
  EXPECT_EQ(data["Printers"][0]["name"], evil);
  EXPECT_EQ(data["ActiveTab"], "overview");
  EXPECT_EQ(data["ShowDimension"], false);
}

TEST_F(Console, AccountGuard) {
  // true writes account_disabled into the configuration, so the guard refuses before the wrapped
  // handler runs.
  start(true);
  auto guarded = srv->whileEnabled([](const net::Request&) { return net::Response{200, "text/plain", "ran", {}}; });
  net::Request r;
  // An empty Request is enough: the guard looks at the account state, not at the request.
  auto refused = guarded(r);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.contentType, "application/json");
  auto body = nlohmann::json::parse(refused.body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"error": "Company disabled — contact ZenuPrint support", "success": false})"));
  // The JSON answer ends with a newline, like the other JSON answers.
  EXPECT_EQ(refused.body.back(), '\n');
}

// The guard follows the account state the cloud reports while the console runs.
TEST_F(Console, AccountGuardFollowsTheCloud) {
  useFakeCloud();
  // Every init is answered 403 account_disabled, while the stored configuration still says
  // enabled.
  fake->Always("POST", "/client/init", testing::Reply::JSON(403, R"({"error":"account_disabled"})"));
  start(false);
  auto guarded = srv->whileEnabled([](const net::Request&) { return net::Response{200, "text/plain", "ran", {}}; });
  // Before the client runs, the guard follows the stored configuration and lets the handler
  // through.
  EXPECT_EQ(guarded(net::Request{}).status, 200);
  runClient();
  EXPECT_TRUE(testing::Eventually([&] { return guarded(net::Request{}).status == 403; }));
  fake->Always("POST", "/client/init", testing::Reply::JSON(200, R"({"status":"ok","computerId":1,"companyName":"Co"})"));
  // BlockUntil(1) waits until the client sleeps on the manual clock for its init retry. Advancing
  // one second then wakes that retry, which now gets the success reply.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(std::chrono::seconds(1));  // the init retry
  EXPECT_TRUE(testing::Eventually([&] { return guarded(net::Request{}).status == 200; }));
}

// Shutdown returns within its limit while a WebSocket stays open.
TEST_F(Console, ShutdownWithAnUpgradedSocketOpen) {
  start();
  auto page = std::make_shared<LidarPage>();
  // The accept neither closes the connection nor returns events, so the socket stays open through
  // Shutdown.
  page->ws = [](std::shared_ptr<net::WsConn>, const net::Request&) -> std::shared_ptr<net::WsEvents> {
    return nullptr;
  };
  srv->SetLidarPage(page);
  auto ws = testing::WsClient::Dial(port, {.path = "/lidar/api/live"});
  ASSERT_TRUE(ws.has_value()) << ws.error();
  EXPECT_FALSE(srv->Shutdown(5s));
  th.join();
  EXPECT_FALSE(served);
  // The client sees its connection end only after the server object is destroyed.
  srv.reset();
  EXPECT_TRUE((*ws)->WaitEnd().has_value());
}

// Parsing without exceptions turns a bad body into a discarded value that fails the caller's
// comparison instead of aborting the test.
nlohmann::json jsonBody(const testing::HttpResult& r) {
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n');
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Gives null when the request itself fails, so callers can index and compare without crashing.
nlohmann::json getJSON(uint16_t port, std::string_view target) {
  auto r = testing::HttpGet(port, target);
  EXPECT_TRUE(r.has_value()) << target;
  if (!r.has_value()) return nullptr;
  EXPECT_EQ(r->status, 200) << target << ": " << r->body;
  return jsonBody(*r);
}

// The key the pages show masked comes back unchanged; only a real new key
// replaces the stored one, while the URL is replaced every time.
TEST_F(Console, ConfigKeyRoundTrip) {
  // The console reads the stored configuration, so saves through the API are what later GETs and
  // config::Get see.
  realConfig = true;
  configure = [] {
    ASSERT_FALSE(config::Update([](config::Config& c) {
      c.ServerURL = "https://a.example";
      c.APIKey = "zk_live_abcdefghijkl";
    }));
  };
  start();
  auto shown = getJSON(port, "/api/config");
  // The stored key is 20 bytes, so the page shows its first 4 and last 4 around "****".
  EXPECT_EQ(shown["api_key"], "zk_l****ijkl");
  EXPECT_EQ(shown["server_url"], "https://a.example");
  // Other configuration fields appear in the answer too, not only the two the form edits.
  EXPECT_TRUE(shown.contains("dimension_presets") && shown.contains("ws_allowed_origins")) << shown;

  struct Case {
    std::string body;
    int status;
    std::string wantURL, wantKey;
  };
  // The cases run in order and each builds on what the one before stored. The current mask keeps
  // the key. An empty key keeps it while the URL is emptied. A real new key replaces it. A
  // mask-shaped value that is not the current mask also keeps it. A null key with no URL keeps the
  // key and stores an empty URL. A non-string key, a JSON array and form text are refused with 400
  // and change nothing, so the URL stays empty.
  const Case cases[] = {
      {R"({"server_url":"https://b.example","api_key":"zk_l****ijkl"})", 200, "https://b.example",
       "zk_live_abcdefghijkl"},
      {R"({"server_url":"","api_key":""})", 200, "", "zk_live_abcdefghijkl"},
      {R"({"server_url":"https://c.example","api_key":"zk_new_key_0123"})", 200, "https://c.example",
       "zk_new_key_0123"},
      {R"({"server_url":"https://d.example","api_key":"abc****defgh"})", 200, "https://d.example",
       "zk_new_key_0123"},
      {R"({"api_key":null})", 200, "", "zk_new_key_0123"},
      {R"({"server_url":"https://e.example","api_key":5})", 400, "", "zk_new_key_0123"},
      {R"(["https://e.example"])", 400, "", "zk_new_key_0123"},
      {"server_url=https://e.example", 400, "", "zk_new_key_0123"},
  };
  for (const auto& c : cases) {
    auto r = testing::HttpDo(port, "POST", "/api/config", {}, c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body << ": " << r->body;
    if (c.status == 200) {
      EXPECT_EQ(jsonBody(*r), nlohmann::json::parse(R"({"status":"ok"})"));
    } else {
      EXPECT_EQ(r->contentType, "text/plain; charset=utf-8") << c.body;
    }
    auto stored = config::Get();
    EXPECT_EQ(stored.ServerURL, c.wantURL) << c.body;
    EXPECT_EQ(stored.APIKey, c.wantKey) << c.body;
  }
  // A cross-site Origin is refused before the handler, so the URL stays as the previous case left
  // it.
  auto cross = testing::HttpDo(port, "POST", "/api/config", {{"Origin", "https://evil.example"}},
                               R"({"server_url":"https://evil.example"})");
  ASSERT_TRUE(cross.has_value());
  EXPECT_EQ(cross->status, 403);
  EXPECT_EQ(config::Get().ServerURL, "");
}

// A saved configuration makes the running client initialise again.
TEST_F(Console, SaveConfigReinitialises) {
  // The client runs against the fake cloud with key "zk_test_key". The URL is stored by configure
  // before the client is made.
  useFakeCloud();
  realConfig = true;
  start();
  runClient();
  // The first init shows the running client has started.
  EXPECT_TRUE(testing::Eventually([&] { return fake->RequestsTo("POST", "/client/init").size() == 1; }));
  auto r = testing::HttpDo(port, "POST", "/api/config", {},
                           R"({"server_url":")" + fake->URL() + R"(","api_key":"zk_t****_key"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(testing::Eventually([&] { return fake->RequestsTo("POST", "/client/init").size() >= 2; }));
  // Every init, including the one the save caused, carries the full unchanged key.
  for (const auto& req : fake->RequestsTo("POST", "/client/init")) EXPECT_EQ(req.Header("Authorization"), "zk_test_key");
}

// The port is checked whatever "enabled" says; only a stored change reaches
// the shell.
TEST_F(Console, WSConfigPorts) {
  realConfig = true;
  std::mutex mu;
  std::vector<std::pair<bool, int>> calls;
  // Called from the server's thread, so calls is guarded by mu.
  wsChange = [&](bool enabled, int port) {
    std::lock_guard lk(mu);
    calls.emplace_back(enabled, port);
  };
  // The stored starting state is enabled on 8181; refused cases must leave exactly that.
  configure = [] { ASSERT_FALSE(config::Update([](config::Config& c) { c.WSEnabled = true, c.WSPort = 8181; })); };
  start();
  const std::string portText = "Port must be between 1024 and 65535\n";
  struct Case {
    std::string body;
    int status;
    std::string text;  // the whole plain answer; empty: any
    bool wantEnabled;
    int64_t wantPort;
  };
  // The range 1024 to 65535 is checked even when enabled is false, and a missing port counts as
  // out of range. A float or string port fails in the decoder, whose message is more than a bare
  // newline. Only the two saves in range are stored, and each reaches the callback once.
  const Case cases[] = {
      {R"({"enabled":false,"port":80})", 400, portText, true, 8181},
      {R"({"enabled":true,"port":1023})", 400, portText, true, 8181},
      {R"({"enabled":true,"port":65536})", 400, portText, true, 8181},
      {R"({"enabled":true})", 400, portText, true, 8181},
      {R"({"enabled":true,"port":8181.0})", 400, "", true, 8181},
      {R"({"enabled":true,"port":"8181"})", 400, "", true, 8181},
      {R"({"enabled":true,"port":1024})", 200, "", true, 1024},
      {R"({"enabled":false,"port":65535})", 200, "", false, 65535},
  };
  // Counts the saves that should have reached the callback; it is checked after every case, so a
  // refused case that calls it also fails.
  size_t wantCalls = 0;
  for (const auto& c : cases) {
    auto r = testing::HttpDo(port, "POST", "/api/ws-config", {}, c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body << ": " << r->body;
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text) << c.body;
    }
    if (c.status == 400) {
      EXPECT_NE(r->body, "\n") << c.body << ": the decoder's message";
    }
    auto stored = config::Get();
    EXPECT_EQ(stored.WSEnabled, c.wantEnabled) << c.body;
    EXPECT_EQ(stored.WSPort, c.wantPort) << c.body;
    std::lock_guard lk(mu);
    if (c.status == 200) {
      wantCalls++;
      ASSERT_EQ(calls.size(), wantCalls) << c.body;
      EXPECT_EQ(calls.back(), std::make_pair(c.wantEnabled, static_cast<int>(c.wantPort)));
    }
    EXPECT_EQ(calls.size(), wantCalls) << c.body;
  }
  // The GET shows the last stored pair.
  auto shown = getJSON(port, "/api/ws-config");
  EXPECT_EQ(shown, nlohmann::json::parse(R"({"enabled":false,"port":65535})"));
}

// A configuration that cannot be written: 500, and neither the shell nor the
// client is told.
TEST_F(Console, SaveFailures) {
  realConfig = true;
  bool called = false;
  wsChange = [&](bool, int) { called = true; };
  start();
  // A folder with the file's name makes every write of the configuration fail.
  std::filesystem::remove(dir.path() / "config.json");
  std::filesystem::create_directory(dir.path() / "config.json");  // no file can replace it
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/ws-config", R"({"enabled":true,"port":9000})"},
           {"/api/config", R"({"server_url":"https://x.example","api_key":"new"})"}}) {
    auto r = testing::HttpDo(port, "POST", target, {}, body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500) << target << ": " << r->body;
    EXPECT_EQ(r->contentType, "text/plain; charset=utf-8");
  }
  // A failed save must not reach the WebSocket change callback.
  EXPECT_FALSE(called);
}

// The WebSocket routes read the current local server: none, a running one,
// and its replacement, whose log does not carry the old lines.
TEST_F(Console, WSRoutes) {
  // Enabled on 8181 but no local server attached: not running, not healthy, no connections and an
  // empty log.
  cfg.WSEnabled = true;
  cfg.WSPort = 8181;
  start();
  EXPECT_EQ(getJSON(port, "/api/ws-status"),
            nlohmann::json::parse(R"({"connections":0,"enabled":true,"healthy":false,"port":8181,"running":false})"));
  EXPECT_EQ(getJSON(port, "/api/ws-config"), nlohmann::json::parse(R"({"enabled":true,"port":8181})"));
  EXPECT_EQ(getJSON(port, "/api/ws-logs"), nlohmann::json::parse(R"({"logs":[]})"));

  // Starts a local server on its own thread and waits until it runs. The thread is returned so it
  // can be joined after Stop.
  auto serve = [](std::shared_ptr<wsserver::Server> s) {
    std::thread t([s] { EXPECT_FALSE(s->Start()); });
    EXPECT_TRUE(testing::Eventually([&] { return s->IsRunning(); }));
    return t;
  };
  // Bound on a free port, while the status still reports the configured 8181.
  auto first = wsserver::Server::New(0);
  std::thread t1 = serve(first);
  first->AddLog("line of the first server");
  srv->SetWSServer(first);
  auto status = getJSON(port, "/api/ws-status");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["port"], 8181) << "the configured port";
  EXPECT_EQ(getJSON(port, "/api/ws-config")["running"], true);
  auto logs = getJSON(port, "/api/ws-logs")["logs"].dump();
  EXPECT_NE(logs.find("line of the first server"), std::string::npos) << logs;

  auto second = wsserver::Server::New(0);
  std::thread t2 = serve(second);
  // The second server replaces the first while the first is still running. After that, the logs
  // come only from the server now attached.
  srv->SetWSServer(second);
  EXPECT_FALSE(first->Stop());
  t1.join();
  logs = getJSON(port, "/api/ws-logs")["logs"].dump();
  EXPECT_EQ(logs.find("line of the first server"), std::string::npos) << logs;
  EXPECT_EQ(getJSON(port, "/api/ws-status")["running"], true);
  // Detached before it is stopped, so no request reads a stopped server.
  srv->SetWSServer(nullptr);
  EXPECT_FALSE(second->Stop());
  t2.join();
}

TEST_F(Console, LogsCursor) {
  start();
  // The ring is shared by the process, so earlier lines may precede these three and total is at
  // least 3.
  auto ring = applog::RingWriter();
  for (const char* line : {"2026/12/14 10:00:00 one\n", "2026/12/14 10:00:01 two\n", "2026/12/14 10:00:02 three\n"}) {
    ring->Write(line);
  }
  auto all = getJSON(port, "/api/logs");
  int64_t total = all["total"];
  ASSERT_GE(total, 3);
  EXPECT_EQ(all["log_file"], applog::LogFilePath().string());
  // The message is parsed apart from the timestamp at the head of each line.
  EXPECT_EQ(all["entries"].back()["message"], "three");
  struct Case {
    std::string since;
    size_t entries;
  };
  // A cursor that is not a number, negative, zero or empty gives every entry. total-1 gives the
  // last one, and total or beyond gives none. total itself never moves.
  const Case cases[] = {
      {"abc", all["entries"].size()}, {"-5", all["entries"].size()}, {"0", all["entries"].size()},
      {"", all["entries"].size()},    {std::to_string(total - 1), 1}, {std::to_string(total), 0},
      {std::to_string(total + 1), 0},
  };
  for (const auto& c : cases) {
    auto got = getJSON(port, "/api/logs?since=" + c.since);
    EXPECT_EQ(got["entries"].size(), c.entries) << c.since;
    EXPECT_EQ(got["total"], total) << c.since;
  }
}

TEST_F(Console, StatusAnswersTheClientsStatus) {
  start();
  auto got = getJSON(port, "/api/status");
  json::Writer w;
  // Written with the same JSON writer, so the route must answer exactly the client's status.
  cloud->GetStatus().WriteJSON(w);
  EXPECT_EQ(got, nlohmann::json::parse(w.str()));
}

// The connection test sends the stored key as it is to the stored server and
// changes nothing.
TEST_F(Console, TestConnection) {
  // A fake cloud of its own: the client built by start is never pointed at it.
  testing::FakeCloud fake;
  realConfig = true;
  start();
  struct Case {
    std::string key;
    bool reachable;
    testing::Reply reply;
    std::string want;  // the whole answer
  };
  // An empty key sends nothing and answers an error. Otherwise the company name comes from the
  // reply, or is null when the reply lacks it or is not JSON. A status other than 200 answers
  // "Server returned" and its code, still with HTTP 200.
  const Case cases[] = {
      {"", true, testing::Reply::JSON(200, "{}"), R"({"error":"API key not configured","success":false})"},
      {"zk_key_1", true, testing::Reply::JSON(200, R"({"company_name":"Acme <Co>"})"),
       R"({"company_name":"Acme <Co>","success":true})"},
      {"zk_key_2", true, testing::Reply::JSON(200, R"({"status":"ok"})"), R"({"company_name":null,"success":true})"},
      {"zk_key_3", true, testing::Reply::JSON(200, "not json"), R"({"company_name":null,"success":true})"},
      {"zk_key_4", true, testing::Reply::JSON(401, R"({"error":"bad key"})"),
       R"({"error":"Server returned 401","success":false})"},
  };
  for (const auto& c : cases) {
    // Cleared so each case sees only its own validate request.
    fake.ClearRequests();
    fake.Always("POST", "/client/validate", c.reply);
    ASSERT_FALSE(config::Update([&](config::Config& cf) {
      cf.ServerURL = fake.URL();
      cf.APIKey = c.key;
    }));
    auto r = testing::HttpDo(port, "POST", "/api/test");
    ASSERT_TRUE(r.has_value()) << c.key;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(jsonBody(*r), nlohmann::json::parse(c.want)) << c.key << ": " << r->body;
    auto got = fake.RequestsTo("POST", "/client/validate");
    if (c.key.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u) << c.key;
      // The stored key goes out as it is in Authorization, with an empty body.
      EXPECT_EQ(got[0].Header("Authorization"), c.key);
      EXPECT_EQ(got[0].body, "");
      EXPECT_EQ(got[0].target, "/client/validate");
    }
    EXPECT_EQ(config::Get().APIKey, c.key) << "the configuration stays";
    EXPECT_EQ(config::Get().ServerURL, fake.URL());
  }
  // A server that refuses the connection.
  ASSERT_FALSE(config::Update([&](config::Config& cf) {
    // Port 1 on loopback is expected to refuse the connection, which must give a non-empty error.
    cf.ServerURL = "http://127.0.0.1:1";
    cf.APIKey = "zk_key";
  }));
  auto r = testing::HttpDo(port, "POST", "/api/test");
  ASSERT_TRUE(r.has_value());
  auto body = jsonBody(*r);
  EXPECT_EQ(body["success"], false);
  EXPECT_FALSE(body["error"].get<std::string>().empty()) << r->body;
}

TEST_F(Console, SelectedPrinters) {
  useFakeCloud();
  // The client lists the same printer, so it registers it with the fake cloud and learns its
  // server id.
  clientOpts.hooks.listPrinters = [] {
    return Result<std::vector<printer::Printer>>(std::vector<printer::Printer>{{"Label <1>", true, {}}});
  };
  realConfig = true;
  start();
  runClient();
  ASSERT_TRUE(testing::Eventually([&] {
    auto ids = cloud->GetStatus().PrinterIDs;
    return ids != nullptr && ids->contains("Label <1>");
  }));
  // The id the fake cloud assigned, which the route must report as server_id.
  const int64_t id = fake->PrinterIDs().at("Label <1>");
  struct Case {
    std::string body;  // posted first
    std::string want;
  };
  const std::string row = R"({"name":"Label <1>","default":true,"server_id":)" + std::to_string(id);
  // An empty body and an empty list both leave the printer selected. A list with only "Gone" and a
  // name differing in case leaves it unselected, so names must match exactly.
  const Case cases[] = {
      {"{}", R"({"printers":[)" + row + R"(,"selected":true}]})"},
      {R"({"selected":[]})", R"({"printers":[)" + row + R"(,"selected":true}]})"},
      {R"({"selected":["Label <1>"]})", R"({"printers":[)" + row + R"(,"selected":true}]})"},
      {R"({"selected":["Gone","label <1>"]})", R"({"printers":[)" + row + R"(,"selected":false}]})"},
  };
  for (const auto& c : cases) {
    auto set = testing::HttpDo(port, "POST", "/api/selected-printers", {}, c.body);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->status, 200) << c.body << ": " << set->body;
    EXPECT_EQ(getJSON(port, "/api/selected-printers"), nlohmann::json::parse(c.want)) << c.body;
  }
  // A string where a list is expected is refused, and the last stored selection stays.
  auto bad = testing::HttpDo(port, "POST", "/api/selected-printers", {}, R"({"selected":"Label <1>"})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(config::Get().SelectedPrinters, std::optional<std::vector<std::string>>({"Gone", "label <1>"}));
}

// Printers from the console's own listing; none at all gives null rows.
TEST_F(Console, PrinterListing) {
  // The client is not running here, so it has no printer ids and the row's server_id is 0.
  start();
  auto list = getJSON(port, "/api/printers");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Label <1>");
  EXPECT_EQ(list[0]["default"], true);
  EXPECT_EQ(getJSON(port, "/api/selected-printers")["printers"][0]["server_id"], 0);
}

// Without an offer nothing is started, with or without an updater.
TEST_F(Console, UpdateWithoutOffer) {
  // The fixture's updater is null, so the status carries no latest_version and an update request
  // answers that none is available.
  start();
  EXPECT_EQ(getJSON(port, "/api/update-status"),
            nlohmann::json({{"current_version", client::ClientVersion}, {"update_available", false}}));
  const auto none = nlohmann::json::parse(R"({"error":"No update available","success":false})");
  auto r = testing::HttpDo(port, "POST", "/api/update");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(jsonBody(*r), none);

  updater::Options uo;
  // Both hooks fail the test if anything tries to launch an update or end the process.
  uo.exit = [] { ADD_FAILURE() << "the process would end"; };
  uo.launch = [](const std::vector<std::string>&, const std::filesystem::path&) -> Error {
    ADD_FAILURE() << "an update was started";
    return {};
  };
  auto up = updater::New(uo);
  // A second console alongside the fixture's, also on a free port, with an updater that has not
  // checked. It reports an empty latest_version and still refuses to update.
  auto withUpdater = New("127.0.0.1:0", cloud.get(), up.get(), Deps{.listPrinters = {}, .getConfig = [] {
                           return config::Config{};
                         }, .clock = nullptr});
  ASSERT_TRUE(withUpdater.has_value());
  auto& s2 = *withUpdater;
  Error served2;
  std::thread t([&] { served2 = s2->Start(); });
  ASSERT_TRUE(testing::Eventually([&] { return s2->BoundPort() != 0; }));
  EXPECT_EQ(getJSON(s2->BoundPort(), "/api/update-status"),
            nlohmann::json(
                {{"current_version", client::ClientVersion}, {"latest_version", ""}, {"update_available", false}}));
  auto r2 = testing::HttpDo(s2->BoundPort(), "POST", "/api/update");
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(jsonBody(*r2), none);
  EXPECT_FALSE(s2->Shutdown(5s));
  t.join();
  EXPECT_FALSE(served2);
}

// Start-on-login through the desktop-entry stand-in in a temporary folder;
// the stored auto_start setting is left alone.
TEST_F(Console, Autostart) {
  realConfig = true;
  testing::TempDir xdg;
  // The previous value is kept so it can be put back after the cases.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
  start();
  struct Case {
    std::string body;
    int status;
    bool want;
  };
  // A non-boolean is refused with 400 and leaves the previous state. An empty body turns
  // start-on-login off.
  const Case cases[] = {
      {R"({"enabled":true})", 200, true},
      {R"({"enabled":"yes"})", 400, true},
      {R"({"enabled":false})", 200, false},
      {R"({})", 200, false},
  };
  for (const auto& c : cases) {
    auto r = testing::HttpDo(port, "POST", "/api/autostart", {}, c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << c.body << ": " << r->body;
    if (c.status == 200) {
      EXPECT_EQ(jsonBody(*r), nlohmann::json::parse(R"({"success":true})")) << c.body;
    }
    EXPECT_EQ(getJSON(port, "/api/autostart"), nlohmann::json({{"enabled", c.want}})) << c.body;
    // The stored auto_start setting stays false throughout: only the desktop entry changes.
    EXPECT_FALSE(config::Get().AutoStart) << c.body;
  }
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// Every test type reaches the error-reporting receiver; a failing handler
// drops its connection and the console keeps serving.
TEST_F(Console, ErrorReportingTest) {
  // The receiver records envelopes; the reporter is made current before start so the console's
  // handlers report to it.
  testing::ReportSink sink;
  errreport::Options eo;
  eo.dsn = sink.DSN();
  eo.release = "zenuprint-client@test";
  auto made = errreport::Client::New(std::move(eo));
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<errreport::Client> reporter = std::move(*made);
  errreport::SetCurrent(reporter);
  start();
  struct Case {
    std::string type;
    bool answered;
    std::string detailHas;
    std::string reported;
  };
  // The background type answers at once and reports later. A panic drops the connection, so no 200
  // answer comes, yet its report still arrives.
  const Case cases[] = {
      {"message", true, "Message sent to Sentry", "[ZenuPrint] Sentry test message from HTTP server"},
      {"error", true, "Error sent to Sentry", "[ZenuPrint] Sentry test error from HTTP server"},
      {std::string(kSentryTestBackground), true, "about 2 seconds", "background task"},
      {"panic", false, "", "[ZenuPrint] Sentry test panic from HTTP handler"},
  };
  size_t envelopes = 0;
  // Each case adds exactly one envelope; the count is cumulative, and the newest envelope must
  // hold the case's text.
  for (const auto& c : cases) {
    auto r = testing::HttpDo(port, "POST", "/api/sentry-test", {}, R"({"type":")" + c.type + R"("})");
    if (c.answered) {
      ASSERT_TRUE(r.has_value()) << c.type;
      EXPECT_EQ(r->status, 200) << c.type;
      auto body = jsonBody(*r);
      EXPECT_EQ(body["status"], "ok");
      EXPECT_NE(body["detail"].get<std::string>().find(c.detailHas), std::string::npos) << body;
    } else {
      EXPECT_FALSE(r.has_value() && r->status == 200) << c.type << ": the request has no answer";
    }
    envelopes++;
    ASSERT_TRUE(sink.WaitForEnvelopes(envelopes)) << c.type;
    auto got = sink.Envelopes();
    std::string all;
    for (const auto& item : got.back().items) all += item.payload.dump();
    EXPECT_NE(all.find(c.reported), std::string::npos) << c.type << ": " << all;
  }
  // After the dropped connection, the console still answers.
  EXPECT_EQ(getJSON(port, "/api/status").is_object(), true) << "still serving";
  auto bad = testing::HttpDo(port, "POST", "/api/sentry-test", {}, R"({"type":"crash"})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
  // The refusal of an unknown type lists every valid type.
  for (const char* name : {"message", "error", "panic", "background"}) {
    EXPECT_NE(bad->body.find(name), std::string::npos) << bad->body;
  }
  auto undecodable = testing::HttpDo(port, "POST", "/api/sentry-test", {}, R"({"type":1})");
  ASSERT_TRUE(undecodable.has_value());
  EXPECT_EQ(undecodable->status, 400);
  // Flushed before the reporter is detached, so no report is still in flight when the test ends.
  EXPECT_TRUE(reporter->Flush(5s));
  errreport::SetCurrent(nullptr);
}

// A verifier that always refuses, so the update fails at its signature check.
class Refusing : public platform::SignatureVerifier {
 public:
  Error Verify(const std::filesystem::path&, const std::filesystem::path&) override {
    return Errorf("signer differs from the running program");
  }
};

// Collects log output under a mutex, because the update logs from a task of its own.
class Lines : public log::Writer {
 public:
  std::pair<size_t, Error> Write(std::string_view block) override {
    std::lock_guard lk(mu);
    text += block;
    return {block.size(), {}};
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// An offered update is answered at once; its failure is only logged.
TEST_F(Console, UpdateOfferedThenRefused) {
  testing::FakeCloud fake;
  // The fake cloud offers version 9.9.9 with a download path that serves a program body.
  fake.SetVersion({"9.9.9", "", "/downloads/ZenuPrint.exe"});
  fake.Always("GET", "/downloads/ZenuPrint.exe", testing::Reply::Text(200, "new program"));
  const auto exe = dir.path() / "bin" / "ZenuPrint.exe";
  // Runs inside start before New, so the console gets this updater. CheckNow has already found the
  // offer before the console starts.
  configure = [&] {
    ASSERT_FALSE(config::Update([&](config::Config& c) { c.ServerURL = fake.URL(); }));
    ASSERT_FALSE(fs::MkdirAll(exe.parent_path()));
    ASSERT_FALSE(fs::WriteFile(exe, "old program"));
    updater::Options uo;
    uo.executablePath = [exe]() -> Result<std::filesystem::path> { return exe; };
    uo.verifier = std::make_shared<Refusing>();
    uo.launch = [](const std::vector<std::string>&, const std::filesystem::path&) -> Error {
      ADD_FAILURE() << "a refused update was started";
      return {};
    };
    uo.exit = [] { ADD_FAILURE() << "the process would end"; };
    upd = updater::New(uo);
    upd->CheckNow();
    ASSERT_TRUE(upd->HasUpdate());
  };
  start();
  EXPECT_EQ(getJSON(port, "/api/update-status"),
            nlohmann::json(
                {{"current_version", client::ClientVersion}, {"latest_version", "9.9.9"}, {"update_available", true}}));
  auto lines = std::make_shared<Lines>();
  auto before = log::Output();
  // Swapped in just before the update request so the failure line is captured, and restored after
  // it appears.
  log::SetOutput(lines);
  auto r = testing::HttpDo(port, "POST", "/api/update");
  ASSERT_TRUE(r.has_value());
  // The answer comes at once, before the download and the signature check, so their failure shows
  // only in the log.
  EXPECT_EQ(jsonBody(*r), nlohmann::json::parse(R"({"message":"Update is being applied...","success":true})"));
  EXPECT_TRUE(testing::Eventually([&] { return lines->Text().find("Update failed: ") != std::string::npos; }));
  log::SetOutput(before);
  // The log line carries the verifier's own message.
  EXPECT_NE(lines->Text().find("signer differs from the running program"), std::string::npos) << lines->Text();
}

}  // namespace
}  // namespace zenu::server
