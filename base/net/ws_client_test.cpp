#include "base/net/ws_client.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/fakecloud/fake_cloud.h"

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

}  // namespace
}  // namespace zenu::net
