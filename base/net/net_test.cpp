#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/net/server.h"
#include "testing/wstest/wsclient.h"

namespace zenu::net {
namespace {

using namespace std::chrono_literals;

TEST(IsLoopbackHost, Table) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},      {"127.0.0.1:8181", true}, {"localhost", true},  {"LOCALHOST:1", true},
      {"[::1]", true},          {"[::1]:8181", true},     {"", false},          {"evil.test", false},
      {"localhost.evil.test", false}, {"127.0.0.1:", false}, {"127.0.0.1:80x", false}, {"[::1]x", false},
      {"::1", false},           {"127.0.0.2", false},     {"[::2]:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

// A server serving on its own thread for one test.
class Running {
 public:
  explicit Running(Options o, const std::function<void(Server&)>& setup) : srv(std::move(o)) {
    setup(srv);
    EXPECT_FALSE(srv.Listen());
    th = std::thread([this] { srv.Serve(); });
  }
  ~Running() {
    srv.Close();
    th.join();
  }
  uint16_t Port() const { return srv.BoundPort(); }
  Server srv;
  std::thread th;
};

TEST(Server, RoutesGuardAndWorkerPool) {
  std::atomic<bool> onWorker{false};
  std::thread::id ioThread;
  Running r(Options{}, [&](Server& s) {
    s.Handle("/quick", [&](const Request& req) {
      ioThread = std::this_thread::get_id();
      return Response{200, "text/plain", "quick " + req.method, {}};
    });
    s.Handle(
        "/slow",
        [&](const Request& req) {
          onWorker = std::this_thread::get_id() != ioThread;
          return Response{201, "application/json", std::string(req.Header("x-test").value_or("none")), {}};
        },
        true);
    s.SetGuard([](const Request& req) -> std::optional<Response> {
      if (req.Header("X-Refuse")) return Response{403, "text/plain", "no\n", {}};
      return std::nullopt;
    });
  });
  auto q = testing::HttpGet(r.Port(), "/quick?x=1");
  ASSERT_TRUE(q.has_value()) << q.error().String();
  EXPECT_EQ(q->status, 200);
  EXPECT_EQ(q->body, "quick GET");
  auto s = testing::HttpGet(r.Port(), "/slow", {{"X-Test", "yes"}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->status, 201);
  EXPECT_EQ(s->contentType, "application/json");
  EXPECT_EQ(s->body, "yes");
  EXPECT_TRUE(onWorker);
  auto refused = testing::HttpGet(r.Port(), "/quick", {{"X-Refuse", "1"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  auto missing = testing::HttpGet(r.Port(), "/nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

// Records a connection's events.
class Recorder : public WsEvents {
 public:
  explicit Recorder(std::shared_ptr<WsConn> c) : conn(std::move(c)) {}
  void OnMessage(std::string data, bool) override {
    std::lock_guard lk(mu);
    messages.push_back(std::move(data));
  }
  void OnClose(const CloseInfo& info) override {
    std::lock_guard lk(mu);
    closed = info;
    conn.reset();
  }
  std::mutex mu;
  std::shared_ptr<WsConn> conn;
  std::vector<std::string> messages;
  std::optional<CloseInfo> closed;
};

TEST(Server, WritesKeepTheirOrderUnderConcurrentSenders) {
  std::mutex mu;
  std::shared_ptr<WsConn> conn;
  std::condition_variable cv;
  Running r(Options{}, [&](Server& s) {
    s.SetWebSocket(
        [&](std::shared_ptr<WsConn> c, const Request&) {
          std::lock_guard lk(mu);
          conn = c;
          cv.notify_all();
          return std::make_shared<Recorder>(c);
        },
        nullptr);
  });
  auto client = testing::WsClient::Dial(r.Port());
  ASSERT_TRUE(client.has_value()) << client.error().String();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return conn != nullptr; }));
  auto c = conn;
  lk.unlock();
  // Two senders, each in its own order; pings interleave freely.
  constexpr int kEach = 300;
  std::thread a([&] {
    for (int i = 0; i < kEach; i++) EXPECT_FALSE(c->SendText(fmt::format("a{}", i)));
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; i++) {
      EXPECT_FALSE(c->SendText(fmt::format("b{}", i)));
      if (i % 50 == 0) {
        EXPECT_FALSE(c->Ping());
      }
    }
  });
  a.join();
  b.join();
  c->Close(4000, "done");
  EXPECT_TRUE(c->SendText(std::string("late")));  // refused once closing
  int nextA = 0, nextB = 0;
  for (int i = 0; i < 2 * kEach; i++) {
    auto m = (*client)->Read();
    ASSERT_TRUE(m.has_value()) << m.error().String();
    std::string want = (*m)[0] == 'a' ? fmt::format("a{}", nextA++) : fmt::format("b{}", nextB++);
    EXPECT_EQ(*m, want);
  }
  auto end = (*client)->WaitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->closeFrame);
  EXPECT_EQ(end->code, 4000);
  EXPECT_EQ(end->reason, "done");
}

TEST(Server, OversizedMessageClosesWith1009) {
  std::shared_ptr<Recorder> rec;
  std::mutex mu;
  Options o;
  o.maxMessageBytes = 1024;
  Running r(o, [&](Server& s) {
    s.SetWebSocket(
        [&](std::shared_ptr<WsConn> c, const Request&) {
          std::lock_guard lk(mu);
          rec = std::make_shared<Recorder>(c);
          return rec;
        },
        nullptr);
  });
  auto client = testing::WsClient::Dial(r.Port());
  ASSERT_TRUE(client.has_value());
  ASSERT_FALSE((*client)->Send(std::string(1024, 'x')));
  ASSERT_FALSE((*client)->Send(std::string(1025, 'y')));
  auto end = (*client)->WaitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->closeFrame);
  EXPECT_EQ(end->code, 1009);
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard lk(rec->mu);
      if (rec->closed) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lk(rec->mu);
  ASSERT_TRUE(rec->closed);
  EXPECT_TRUE(rec->closed->localFailure);
  EXPECT_EQ(rec->messages.size(), 1u);
}

TEST(Server, ListenFailsOnAHeldPortAndCloseEndsServe) {
  Running first(Options{}, [](Server&) {});
  Options o;
  o.port = first.Port();
  Server second(o);
  Error e = second.Listen();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.String(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.Port()));
  // Close before Serve: Serve returns at once.
  Server third(Options{});
  ASSERT_FALSE(third.Listen());
  EXPECT_NE(third.BoundPort(), 0);
  EXPECT_FALSE(third.Close());
  EXPECT_FALSE(third.Serve());
}

// A restart on the same port: once Close has returned, the port is free,
// even while the old server's threads are still winding down.
TEST(Server, ClosedServersPortCanBeBoundAtOnce) {
  for (int round = 0; round < 20; round++) {
    Running first(Options{}, [](Server&) {});
    auto client = testing::WsClient::Dial(first.Port());
    EXPECT_FALSE(client.has_value()) << "no WebSocket route: the upgrade is refused";
    ASSERT_FALSE(first.srv.Close());
    Options o;
    o.port = first.Port();
    Server second(o);
    ASSERT_FALSE(second.Listen()) << "round " << round;
  }
}

}  // namespace
}  // namespace zenu::net
