#include "base/net/ws_client.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/fakecloud/fake_cloud.h"
#include "testing/proxy/connect_proxy.h"

namespace zenu::net {
namespace {

using namespace std::chrono_literals;

std::string wsURL(const testing::FakeCloud& srv, bool tls, const std::string& token = "fake-ws-token") {
  return fmt::format("{}://127.0.0.1:{}/client/ws?hostname=h&token={}", tls ? "wss" : "ws", srv.Port(), token);
}

TEST(WSClient, ReadsPushedMessagesAndReportsTheCloseCode) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    testing::FakeCloud srv({.tls = tls});
    ManualClock clock;
    auto conn = WSClient::Dial(wsURL(srv, tls), {.clock = &clock, .caFile = srv.CAFile()});
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(srv.WaitForOpenWS(1));
    ASSERT_TRUE(srv.PushWS(R"({"type":"new_jobs"})"));
    auto msg = (*conn)->Read();
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_EQ(*msg, R"({"type":"new_jobs"})");

    // A ping is answered with a pong, which reaches the handler.
    std::promise<void> pong;
    (*conn)->SetPongHandler([&pong, fired = false]() mutable {
      if (!std::exchange(fired, true)) pong.set_value();
    });
    auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
    EXPECT_FALSE((*conn)->WritePing(10s));
    EXPECT_TRUE(srv.WaitForWSPings(1));
    EXPECT_EQ(pong.get_future().wait_for(10s), std::future_status::ready);

    srv.CloseWS(1011);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto end = reader.get();
    ASSERT_FALSE(end);
    EXPECT_EQ(WSCloseCodeOf(end.error()), 1011);
  }
}

// A server that resets the connection right after its close frame: the reply
// or the teardown fails, and the read still ends with the frame's code.
TEST(WSClient, ACloseFrameFollowedByAResetReportsItsCode) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    testing::FakeCloud srv({.tls = tls});
    ManualClock clock;
    auto conn = WSClient::Dial(wsURL(srv, tls), {.clock = &clock, .caFile = srv.CAFile()});
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(srv.WaitForOpenWS(1));
    auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
    srv.CloseWSAndReset(1011);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto end = reader.get();
    ASSERT_FALSE(end);
    EXPECT_EQ(WSCloseCodeOf(end.error()), 1011) << end.error();
    EXPECT_EQ(end.error().String(), "websocket: close 1011");
  }
}

TEST(WSClient, DialFailuresNeverShowTheQuery) {
  testing::FakeCloud srv({.tls = true});
  struct Case {
    std::string name;
    std::string url;
    std::string caFile;
    std::string want;
  };
  std::vector<Case> cases = {
      {"refused upgrade", wsURL(srv, true, "wrong-secret"), srv.CAFile(), "status 401"},
      {"untrusted certificate", wsURL(srv, true, "wrong-secret"), "", "tls"},
      {"plain text to a TLS port", wsURL(srv, false, "wrong-secret"), "", "websocket"},
      {"bad scheme", "http://127.0.0.1/?token=wrong-secret", "", "bad scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = WSClient::Dial(c.url, {.caFile = c.caFile});
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().String().find(c.want), std::string::npos) << conn.error();
    EXPECT_EQ(conn.error().String().find("wrong-secret"), std::string::npos) << conn.error();
  }
}

TEST(WSClient, DeadlinesAndCloseEndTheReadOnTheClock) {
  testing::FakeCloud srv;
  ManualClock clock;
  {
    auto conn = WSClient::Dial(wsURL(srv, false), {.clock = &clock});
    ASSERT_TRUE(conn) << conn.error();
    (*conn)->SetReadDeadline(60s);
    auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
    clock.Advance(59s);
    // Renewed: the first deadline no longer applies.
    (*conn)->SetReadDeadline(60s);
    clock.Advance(59s);
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
    clock.Advance(1s);
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrWSTimeout)) << r.error();
  }
  {
    auto conn = WSClient::Dial(wsURL(srv, false), {.clock = &clock});
    ASSERT_TRUE(conn) << conn.error();
    auto reader = std::async(std::launch::async, [&] { return (*conn)->Read(); });
    (*conn)->Close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrWSClosed)) << r.error();
    EXPECT_TRUE((*conn)->WritePing(10s));
  }
}

// The server is known by a name that only the proxy resolves.
std::string namedURL(const testing::FakeCloud& srv, bool tls, const std::string& host = "cloud.test") {
  return fmt::format("{}://{}:{}/client/ws?hostname=h&token=fake-ws-token", tls ? "wss" : "ws", host, srv.Port());
}

TEST(WSClient, TunnelsThroughTheProxyTheHTTPCallsTake) {
  struct Case {
    std::string name;
    bool tls;
    bool credentials;
  };
  const Case cases[] = {
      {"ws through http_proxy", false, false},
      {"wss through https_proxy", true, false},
      {"wss through a proxy that wants credentials", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeCloud srv({.tls = c.tls, .certNames = {"cloud.test"}});
    testing::ConnectProxy::Options po{.names = {{"cloud.test", "127.0.0.1"}}};
    if (c.credentials) {
      po.username = "agent@corp";
      po.password = "pa:ss word";
    }
    testing::ConnectProxy proxy(po);
    const std::string proxyURL = c.credentials ? proxy.URL("agent@corp", "pa:ss word") : proxy.URL();
    // The other scheme's variable names a proxy that does not exist.
    testing::ScopedProxyEnv env({{c.tls ? "https_proxy" : "http_proxy", proxyURL},
                                 {c.tls ? "http_proxy" : "https_proxy", "http://127.0.0.1:1"}});

    auto conn = WSClient::Dial(namedURL(srv, c.tls), {.caFile = srv.CAFile()});
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(proxy.Tunnels(), std::vector<std::string>{fmt::format("cloud.test:{}", srv.Port())});
    ASSERT_TRUE(srv.WaitForOpenWS(1));
    ASSERT_TRUE(srv.PushWS(R"({"type":"new_jobs"})"));
    auto msg = (*conn)->Read();
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_EQ(*msg, R"({"type":"new_jobs"})");
    // The upgrade went inside the tunnel with the server's own Host.
    auto upgrades = srv.RequestsTo("GET", "/client/ws");
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].Header("Host").value_or(""), fmt::format("cloud.test:{}", srv.Port()));
    EXPECT_FALSE(upgrades[0].Header("Proxy-Authorization"));
  }
}

TEST(WSClient, ProxyFailuresAreDialFailuresThatNameTheStatus) {
  testing::FakeCloud srv({.tls = true, .certNames = {"cloud.test"}});
  struct Case {
    std::string name;
    std::string host;
    int refuse;
    bool wantsCredentials;
    std::string proxyURL;  // "{}" stands for the proxy's address
    std::string want;
  };
  const Case cases[] = {
      {"refused", "cloud.test", 403, false, "http://{}", "websocket: proxy refused the tunnel: 403 Forbidden"},
      {"bad gateway", "cloud.test", 502, false, "http://{}", "websocket: proxy refused the tunnel: 502 Bad Gateway"},
      {"no credentials", "cloud.test", 0, true, "http://{}",
       "websocket: proxy refused the tunnel: 407 Proxy Authentication Required"},
      {"wrong credentials", "cloud.test", 0, true, "http://agent:wrong-secret@{}",
       "websocket: proxy refused the tunnel: 407 Proxy Authentication Required"},
      {"name the proxy does not know", "nowhere.test", 0, false, "http://{}",
       "websocket: proxy refused the tunnel: 502 Bad Gateway"},
      // The certificate is checked against the server's name, not the proxy's.
      {"certificate for another name", "other.test", 0, false, "http://{}", "websocket: tls:"},
      {"proxy not listening", "cloud.test", 0, false, "http://user:secret@127.0.0.1:1", "websocket: dial tcp (proxy):"},
      {"socks proxy", "cloud.test", 0, false, "socks5://user:secret@{}", "websocket: proxy scheme \"socks5\" not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConnectProxy::Options po{.names = {{"cloud.test", "127.0.0.1"}, {"other.test", "127.0.0.1"}}};
    if (c.wantsCredentials) {
      po.username = "agent";
      po.password = "right-secret";
    }
    testing::ConnectProxy proxy(po);
    proxy.RefuseTunnels(c.refuse);
    std::string proxyURL = c.proxyURL;
    if (size_t at = proxyURL.find("{}"); at != std::string::npos) {
      proxyURL.replace(at, 2, fmt::format("127.0.0.1:{}", proxy.Port()));
    }
    testing::ScopedProxyEnv env({{"https_proxy", proxyURL}});
    auto conn = WSClient::Dial(namedURL(srv, true, c.host), {.caFile = srv.CAFile()});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().String().starts_with(c.want)) << conn.error();
    EXPECT_EQ(conn.error().String().find("secret"), std::string::npos) << conn.error();
    EXPECT_EQ(conn.error().String().find("token"), std::string::npos) << conn.error();
  }
  EXPECT_EQ(srv.OpenWS(), 0u);
}

TEST(WSClient, ExcludedHostsAreDialledDirectly) {
  testing::FakeCloud srv;
  testing::ConnectProxy proxy({.names = {{"cloud.test", "127.0.0.1"}}});
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string url;
    std::string wantError;  // empty: the dial succeeds
  };
  const Case cases[] = {
      // Loopback never goes through a proxy.
      {"loopback", {{"http_proxy", proxy.URL()}}, wsURL(srv, false), ""},
      {"localhost", {{"http_proxy", proxy.URL()}}, namedURL(srv, false, "localhost"), ""},
      // Dialled directly, the name only the proxy knows is not found.
      {"no_proxy names the host", {{"http_proxy", proxy.URL()}, {"no_proxy", "cloud.test"}}, namedURL(srv, false),
       "websocket: lookup cloud.test:"},
      {"NO_PROXY names its domain", {{"http_proxy", proxy.URL()}, {"NO_PROXY", ".test"}}, namedURL(srv, false),
       "websocket: lookup cloud.test:"},
      {"no_proxy is *", {{"all_proxy", proxy.URL()}, {"no_proxy", "*"}}, namedURL(srv, false),
       "websocket: lookup cloud.test:"},
      {"only https_proxy is set", {{"https_proxy", proxy.URL()}}, namedURL(srv, false),
       "websocket: lookup cloud.test:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedProxyEnv env(c.vars);
    auto conn = WSClient::Dial(c.url, {});
    if (c.wantError.empty()) {
      EXPECT_TRUE(conn) << conn.error();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().String().starts_with(c.wantError)) << conn.error();
    }
  }
  EXPECT_TRUE(proxy.Tunnels().empty());
  EXPECT_TRUE(proxy.Refusals().empty());
}

}  // namespace
}  // namespace zenu::net
