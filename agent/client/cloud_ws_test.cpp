#include "agent/client/cloud_ws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "agent/config/config.h"
#include "base/log.h"
#include "testing/eventually.h"
#include "testing/fakecloud/fake_cloud.h"
#include "testing/proxy/connect_proxy.h"
#include "testing/tempdir.h"

namespace zenu::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeCloud;
using testing::Reply;

constexpr const char* kDisabled403 = "{\"error\":\"account_disabled\"}";

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A client on the manual clock whose hooks record what the cloud
// WebSocket hands over.
class CloudWSTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(config::InitAt(dir.path())); }
  void TearDown() override { stopLoop(); }

  Client& make(FakeCloud& server, bool disabled = false, const std::string& serverURL = "") {
    EXPECT_FALSE(config::Update([&](config::Config& c) {
      c.ServerURL = serverURL.empty() ? server.URL() : serverURL;
      c.APIKey = "zp_key";
      c.AccountDisabled = disabled;
    }));
    Options o;
    o.repo = NewHTTPServerRepository(http::Client(http::Client::Options{.caFile = server.CAFile()}));
    o.clock = &clock;
    o.hostname = "test host";
    o.hooks.handleWSPrintJob = [this](int64_t id) {
      std::lock_guard lk(mu);
      printJobs.push_back(id);
    };
    o.hooks.executeCommands = [this](const std::vector<RemoteCmd>& cmds, const config::Config&) {
      std::lock_guard lk(mu);
      for (const auto& c : cmds) commands.push_back(fmt::format("{}:{}", c.ID, c.Command));
    };
    client = New(std::move(o));
    return *client;
  }

  void startLoop() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancelLoop = cancel;
    loop = std::async(std::launch::async, [this, ctx] { wsLoop(*client, ctx); });
  }
  void stopLoop() {
    if (!loop.valid()) return;
    cancelLoop();
    ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
    loop.get();
  }
  bool waitLog(std::string_view line, size_t n = 1) {
    return Eventually([&] { return countOf(logs.Text(), line) >= n; });
  }
  size_t upgrades(FakeCloud& server) { return server.RequestsTo("GET", "/client/ws").size(); }

  testing::TempDir dir;
  ManualClock clock;
  log::Capture logs;
  std::mutex mu;
  std::vector<int64_t> printJobs;
  std::vector<std::string> commands;
  std::unique_ptr<Client> client;
  CancelFunc cancelLoop;
  std::future<void> loop;
};

TEST_F(CloudWSTest, BuildWSURL) {
  FakeCloud tls({.tls = true});
  FakeCloud plain;
  tls.Always("POST", "/base/path", Reply::JSON(200, R"({"token":"tok/en +"})"));
  struct Case {
    std::string name;
    FakeCloud& server;
    std::string serverURL;
    std::string want;  // empty: an error
  };
  const std::string tp = std::to_string(tls.Port());
  const std::string pp = std::to_string(plain.Port());
  std::vector<Case> cases = {
      {"https with port, path and query", tls, "https://127.0.0.1:" + tp + "/base/path?zeta=1&alpha=a+b",
       "wss://127.0.0.1:" + tp + "/client/ws?alpha=a+b&hostname=test+host&token=tok%2Fen+%2B&zeta=1"},
      {"scheme in capitals", tls, "HTTPS://127.0.0.1:" + tp,
       "wss://127.0.0.1:" + tp + "/client/ws?hostname=test+host&token=fake-ws-token"},
      {"http", plain, "http://127.0.0.1:" + pp,
       "ws://127.0.0.1:" + pp + "/client/ws?hostname=test+host&token=fake-ws-token"},
      {"http with a final slash", plain, "http://127.0.0.1:" + pp + "/",
       "ws://127.0.0.1:" + pp + "/client/ws?hostname=test+host&token=fake-ws-token"},
      {"blank in the host name", plain, "http://exa mple.com", ""},
      {"no scheme", plain, "127.0.0.1:" + pp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.server);
    config::Config cfg = config::Get();
    cfg.ServerURL = c.serverURL;
    auto got = buildWSURL(*client, cfg);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }

  // A 403 naming the disabled account disables it; the next token clears it.
  make(plain);
  plain.Script("POST", "/client/ws-token", Reply::JSON(403, kDisabled403));
  EXPECT_FALSE(buildWSURL(*client, config::Get()));
  EXPECT_TRUE(client->IsAccountDisabled());
  EXPECT_TRUE(buildWSURL(*client, config::Get()));
  EXPECT_FALSE(client->IsAccountDisabled());
}

TEST_F(CloudWSTest, HandleWSMessage) {
  FakeCloud srv;
  make(srv);
  struct Case {
    std::string message;
    std::string logLine;  // empty: none expected
  };
  std::vector<Case> cases = {
      {R"({"type":"print_job","job_id":41})", ""},
      {R"({"type":"print_job","job_id":0})", ""},
      {R"({"type":"print_job"})", ""},
      {R"({"type":"remote_command","id":9,"command":"speed_test"})",
       "[INFO]  Remote command received: speed_test (id=9)\n"},
      {R"({"type":"shutdown"})", "[WARN]  WS unknown message type: shutdown\n"},
      {R"({"type":)", "[ERROR] WS message parse error: "},
      {R"({"type":"print_job","job_id":"7"})", "[ERROR] WS message parse error: "},
      {R"([1])", "[ERROR] WS message parse error: json: cannot unmarshal array into a WSMessage\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    logs.Clear();
    handleWSMessage(*client, c.message);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logs.Contains(c.logLine)) << logs.Text();
    }
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return commands.size() == 1;
  }));
  {
    std::lock_guard lk(mu);
    // Zero and missing ids go on to the pipeline, which refuses them.
    EXPECT_EQ(printJobs, (std::vector<int64_t>{41, 0, 0}));
    EXPECT_EQ(commands, std::vector<std::string>{"9:speed_test"});
  }

  // A disabled account drops every message with a warning.
  client->account().setAccountDisabled(true);
  logs.Clear();
  handleWSMessage(*client, R"({"type":"print_job","job_id":42})");
  handleWSMessage(*client, R"({"type":"new_jobs"})");
  EXPECT_TRUE(logs.Contains("[WARN]  WS print_job ignored: company disabled\n")) << logs.Text();
  EXPECT_TRUE(logs.Contains("[WARN]  WS new_jobs ignored: company disabled\n")) << logs.Text();
  std::lock_guard lk(mu);
  EXPECT_EQ(printJobs.size(), 3u);
}

TEST_F(CloudWSTest, TwoNewJobsNoticesBringOnePoll) {
  FakeCloud srv;
  std::atomic<int> polls{0};
  EXPECT_FALSE(config::Update([&](config::Config& c) {
    c.ServerURL = srv.URL();
    c.APIKey = "zp_key";
  }));
  Options o;
  o.repo = NewHTTPServerRepository(http::Client());
  o.clock = &clock;
  o.hooks.pollJobs = [&](const config::Config&) {
    ++polls;
    return Error();
  };
  o.hooks.listPrinters = [] { return std::vector<printer::Printer>{}; };
  o.hooks.collectStats = [] { return sysinfo::Stats{}; };
  client = New(std::move(o));
  client->setWSConnected(true);
  handleWSMessage(*client, R"({"type":"new_jobs"})");
  handleWSMessage(*client, R"({"type":"new_jobs"})");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { client->Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return srv.RequestsTo("POST", "/client/heartbeat/heavy").size() == 1; }));
  // Two light ticks later every pending notice has long been handled.
  for (size_t n : {1u, 2u}) {
    ASSERT_TRUE(clock.BlockUntil(3));
    clock.Advance(30s);
    ASSERT_TRUE(Eventually([&] { return srv.RequestsTo("POST", "/client/heartbeat/light").size() == n; }));
  }
  EXPECT_EQ(polls, 1);
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
}

TEST_F(CloudWSTest, ClosesReconnectAtOnceAndOnlyAbnormalOnesAreErrors) {
  FakeCloud srv;
  make(srv);
  startLoop();
  ASSERT_TRUE(srv.WaitForOpenWS(1));
  ASSERT_TRUE(Eventually([&] { return client->wsConnected() && client->GetStatus().ServerConnected; }));
  auto up = srv.RequestsTo("GET", "/client/ws");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].query, "hostname=test+host&token=fake-ws-token");
  EXPECT_FALSE(up[0].Header("Authorization"));
  EXPECT_TRUE(logs.Contains("[INFO]  WS connecting to server\n"));
  ASSERT_TRUE(waitLog("[INFO]  WS connected — real-time job delivery active\n"));

  // Messages are handled and the connection stays.
  ASSERT_TRUE(srv.PushWS("not json"));
  ASSERT_TRUE(srv.PushWS(R"({"type":"print_job","job_id":77})"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return printJobs == std::vector<int64_t>{77};
  }));
  EXPECT_TRUE(logs.Contains("[ERROR] WS message parse error: "));

  // A normal close: the warning, no error, and a new connection without any clock movement.
  srv.CloseWS(1000);
  ASSERT_TRUE(waitLog("[WARN]  WS disconnected — falling back to HTTP polling\n"));
  ASSERT_TRUE(Eventually([&] { return upgrades(srv) == 2 && srv.OpenWS() == 1; }));
  EXPECT_FALSE(logs.Contains("WS read error"));

  // Going away is normal too; an internal error is not.
  srv.CloseWS(1001);
  ASSERT_TRUE(Eventually([&] { return upgrades(srv) == 3 && srv.OpenWS() == 1; }));
  EXPECT_FALSE(logs.Contains("WS read error"));
  srv.CloseWS(1011);
  ASSERT_TRUE(waitLog("[ERROR] WS read error: websocket: close 1011"));
  ASSERT_TRUE(Eventually([&] { return upgrades(srv) == 4 && srv.OpenWS() == 1; }));
  EXPECT_FALSE(logs.Contains("token"));

  // The root context's end closes the open connection and the loop returns.
  stopLoop();
  EXPECT_TRUE(srv.WaitForOpenWS(0));
  EXPECT_FALSE(client->wsConnected());
}

// Many servers reset the connection right after their close frame instead of
// waiting for the reply: the close frame's code still decides.
TEST_F(CloudWSTest, ACloseFrameFollowedByAResetKeepsItsCode) {
  FakeCloud srv;
  make(srv);
  startLoop();
  ASSERT_TRUE(srv.WaitForOpenWS(1));
  srv.CloseWSAndReset(1000);
  ASSERT_TRUE(waitLog("[WARN]  WS disconnected — falling back to HTTP polling\n"));
  ASSERT_TRUE(Eventually([&] { return upgrades(srv) == 2 && srv.OpenWS() == 1; }));
  EXPECT_FALSE(logs.Contains("WS read error"));

  srv.CloseWSAndReset(1011);
  EXPECT_TRUE(waitLog("[ERROR] WS read error: websocket: close 1011\n"));
  ASSERT_TRUE(Eventually([&] { return upgrades(srv) == 3 && srv.OpenWS() == 1; }));
  EXPECT_FALSE(logs.Contains("reset by peer"));
  EXPECT_FALSE(logs.Contains("Broken pipe"));
  stopLoop();
}

TEST_F(CloudWSTest, DialFailuresBackOffAndAConnectionResetsTheDelay) {
  FakeCloud srv;
  make(srv);
  srv.RefuseWS(403);
  startLoop();
  for (int secs : {1, 2, 4, 8}) {
    std::string line = fmt::format("[WARN]  WS connection failed: websocket: bad handshake (status 403) (retry in {}s)\n", secs);
    ASSERT_TRUE(waitLog(line)) << logs.Text();
    ASSERT_TRUE(clock.BlockUntil(1));
    if (secs == 8) srv.RefuseWS(0);
    clock.Advance(std::chrono::seconds(secs));
  }
  ASSERT_TRUE(srv.WaitForOpenWS(1));
  srv.RefuseWS(403);
  srv.CloseWS(1000);
  ASSERT_TRUE(waitLog("(retry in 1s)\n", 2)) << logs.Text();
  EXPECT_EQ(countOf(logs.Text(), "(retry in 16s)"), 0u);
}

TEST_F(CloudWSTest, PongsKeepTheConnectionAndASilentPeerIsDroppedAfterTheReadWait) {
  FakeCloud srv;
  make(srv);
  startLoop();
  ASSERT_TRUE(srv.WaitForOpenWS(1));
  // The clock's waiting deadlines tell where the connection stands: the
  // pinger's next tick and the read deadline, with no ping's write deadline
  // among them once the ping has gone out. A count alone can match while a
  // ping is still being written or before its pong has renewed the read
  // deadline; these times match only once both are done.
  auto settled = [&](Duration readLeft) {
    const std::vector<Duration> want = {std::min<Duration>(kWSPingInterval, readLeft),
                                        std::max<Duration>(kWSPingInterval, readLeft)};
    return Eventually([&] { return clock.Due() == want; });
  };
  // The handshake's own timers are gone once the client says it is connected.
  ASSERT_TRUE(waitLog("WS connected — real-time job delivery active"));
  ASSERT_TRUE(settled(60s));
  for (size_t n : {1u, 2u, 3u}) {
    clock.Advance(25s);
    ASSERT_TRUE(srv.WaitForWSPings(n));
    // Written, and its pong renewed the read deadline to a full wait from now.
    ASSERT_TRUE(settled(60s)) << n;
  }
  // 75 s in: pongs renewed the deadline, so the first connection still stands.
  EXPECT_EQ(upgrades(srv), 1u);

  // Now the peer stops answering: the next ping gets no pong, and the
  // connection goes 60 s after the last pong (75 s), not before.
  srv.StallWS();
  clock.Advance(25s);  // 100 s: ping 4, unanswered
  ASSERT_TRUE(srv.WaitForWSPings(4));
  ASSERT_TRUE(settled(35s));  // written; the deadline still that of the last pong
  // Still connected: the two timers are those of this connection. A read
  // deadline that went early would have been taken off the clock inside
  // Advance, and the count stays below two until the teardown has logged
  // the disconnect; each step is one in which nothing else is due, so nothing
  // is in flight when the clock is read.
  auto stillConnected = [&](const char* at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(clock.Pending(), 2u);
    EXPECT_FALSE(logs.Contains("WS disconnected")) << logs.Text();
    EXPECT_EQ(upgrades(srv), 1u);
  };
  clock.Advance(24s);  // 124 s
  stillConnected("124 s");
  // 125 s: ping 5, unanswered too. The stalled peer no longer reads it, so
  // the clock shows it went out: its write deadline was added and is gone.
  const uint64_t armed = clock.Armed();
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return clock.Armed() == armed + 2; }));  // the next tick, the write deadline
  ASSERT_TRUE(settled(10s));
  clock.Advance(9s);  // 134 s
  stillConnected("134 s");
  clock.Advance(1s);  // 135 s: the read wait since the last pong is over
  ASSERT_TRUE(waitLog("[WARN]  WS disconnected — falling back to HTTP polling\n"));
  EXPECT_FALSE(logs.Contains("WS read error"));
  ASSERT_TRUE(Eventually([&] { return upgrades(srv) == 2; }));
}

TEST_F(CloudWSTest, DisabledAccountFetchesNoTokenAndMakesNoConnection) {
  FakeCloud srv;
  make(srv, /*disabled=*/true);
  startLoop();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(5s);
  }
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_TRUE(srv.RequestsTo("POST", "/client/ws-token").empty());
  EXPECT_EQ(upgrades(srv), 0u);
}

// The cloud by a name that only the test proxy resolves.
std::string proxiedURL(const FakeCloud& srv) { return fmt::format("http://cloud.test:{}", srv.Port()); }

TEST_F(CloudWSTest, JobsArriveOverTheRouteTheHTTPCallsTake) {
  struct Case {
    std::string name;
    bool proxied;
  };
  for (const Case& c : {Case{"through the proxy, with its credentials", true},
                        Case{"a loopback server directly, whatever the proxy", false}}) {
    SCOPED_TRACE(c.name);
    FakeCloud srv;
    testing::ConnectProxy proxy({.names = {{"cloud.test", "127.0.0.1"}}, .username = "agent", .password = "proxy-secret"});
    testing::ScopedProxyEnv env({{"http_proxy", proxy.URL("agent", "proxy-secret")}});
    make(srv, false, c.proxied ? proxiedURL(srv) : srv.URL());
    startLoop();
    ASSERT_TRUE(srv.WaitForOpenWS(1));
    ASSERT_TRUE(srv.PushWS(R"({"type":"print_job","job_id":41})"));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return printJobs == std::vector<int64_t>{41};
    }));
    stopLoop();
    if (c.proxied) {
      EXPECT_EQ(proxy.Tunnels(), std::vector<std::string>{fmt::format("cloud.test:{}", srv.Port())});
      // The token call went through the same proxy.
      EXPECT_EQ(proxy.Forwarded(), std::vector<std::string>{proxiedURL(srv) + "/client/ws-token"});
    } else {
      EXPECT_TRUE(proxy.Tunnels().empty());
      EXPECT_TRUE(proxy.Forwarded().empty());
    }
    EXPECT_TRUE(proxy.Refusals().empty());
    EXPECT_FALSE(logs.Contains("proxy-secret"));
    std::lock_guard lk(mu);
    printJobs.clear();
  }
}

TEST_F(CloudWSTest, ARefusedTunnelBacksOffLikeAnyDialFailure) {
  FakeCloud srv;
  testing::ConnectProxy proxy({.names = {{"cloud.test", "127.0.0.1"}}});
  proxy.RefuseTunnels(403);
  testing::ScopedProxyEnv env({{"http_proxy", proxy.URL()}});
  make(srv, false, proxiedURL(srv));
  startLoop();
  for (int secs : {1, 2, 4}) {
    std::string line = fmt::format(
        "[WARN]  WS connection failed: websocket: proxy refused the tunnel: 403 Forbidden (retry in {}s)\n", secs);
    ASSERT_TRUE(waitLog(line)) << logs.Text();
    ASSERT_TRUE(clock.BlockUntil(1));
    if (secs == 4) proxy.RefuseTunnels(0);
    clock.Advance(std::chrono::seconds(secs));
  }
  ASSERT_TRUE(srv.WaitForOpenWS(1));
  EXPECT_EQ(proxy.Tunnels().size(), 1u);
  EXPECT_EQ(proxy.Refusals(), (std::vector<int>{403, 403, 403}));
  ASSERT_TRUE(waitLog("[INFO]  WS connected — real-time job delivery active\n"));
}

}  // namespace
}  // namespace zenu::client
