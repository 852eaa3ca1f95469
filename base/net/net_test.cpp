/*
 * Tests the local HTTP and WebSocket server through real loopback sockets. Running calls Listen,
 * then runs Serve on its own thread and calls Close and join when destroyed, while OneConn and
 * Recorder capture the one WebSocket connection and its events. The tests cover routing, the
 * request guard and blocking handlers on workers; ordering, completions, byte and count limits and
 * read-ahead on WebSocket sends and reads; listen errors and port reuse; the LoopbackGuard table;
 * graceful Shutdown driven by a ManualClock; and read deadlines that follow the steady clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/net/server.h"
#include "testing/eventually.h"
#include "testing/raw_ws.h"
#include "testing/raw_conn.h"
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
  // setup runs before Listen, so routes and callbacks are in place before any connection is
  // accepted.
  explicit Running(Options o, const std::function<void(Server&)>& setup) : srv(std::move(o)) {
    setup(srv);
    EXPECT_FALSE(srv.Listen());
    // Serve blocks on this thread until Close is called.
    th = std::thread([this] { srv.Serve(); });
  }
  ~Running() {
    // Close must come before join, or join would wait forever on Serve.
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
      // The id is recorded on the I/O thread, so "/quick" has to be requested before "/slow" for
      // the worker check below to mean anything.
      ioThread = std::this_thread::get_id();
      return Response{200, "text/plain", "quick " + req.method, {}};
    });
    s.Handle(
        "/slow",
        [&](const Request& req) {
          // The final true argument below marks the route as blocking; the test expects it to run
          // on a thread other than the one that served "/quick".
          onWorker = std::this_thread::get_id() != ioThread;
          // The client sends "X-Test" and the handler asks for "x-test", so header lookup ignores
          // case.
          return Response{201, "application/json", std::string(req.Header("x-test").value_or("none")), {}};
        },
        true);
    // The guard runs before routing; returning a Response answers the request instead of its
    // handler.
    s.SetGuard([](const Request& req) -> std::optional<Response> {
      if (req.Header("X-Refuse")) return Response{403, "text/plain", "no\n", {}};
      return std::nullopt;
    });
  });
  // The query string does not affect path matching.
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
    // Releases the connection it holds once the close is reported.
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
  // Waits up to 5 s for the accept callback to publish the connection.
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return conn != nullptr; }));
  auto c = conn;
  lk.unlock();
  // Two senders, each in its own order; pings interleave freely.
  constexpr int kEach = 300;
  std::thread a([&] {
    // Each send returns an Error that is false when the message is accepted.
    for (int i = 0; i < kEach; i++) EXPECT_FALSE(c->SendText(fmt::format("a{}", i)));
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; i++) {
      EXPECT_FALSE(c->SendText(fmt::format("b{}", i)));
      if (i % 50 == 0) {
        // Every 50th text is followed by a ping; pings are control frames, so the client reads
        // exactly 2 * kEach messages.
        EXPECT_FALSE(c->Ping());
      }
    }
  });
  a.join();
  b.join();
  c->Close(4000, "done");
  // After Close the connection refuses new sends with an error.
  EXPECT_TRUE(c->SendText(std::string("late")));  // refused once closing
  int nextA = 0, nextB = 0;
  for (int i = 0; i < 2 * kEach; i++) {
    auto m = (*client)->Read();
    ASSERT_TRUE(m.has_value()) << m.error().String();
    // Each message must be the next one of its own sender, which checks per-sender order while
    // allowing any interleaving between the two.
    std::string want = (*m)[0] == 'a' ? fmt::format("a{}", nextA++) : fmt::format("b{}", nextB++);
    EXPECT_EQ(*m, want);
  }
  // The client sees the close frame carrying the code and reason that Close was given.
  auto end = (*client)->WaitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->closeFrame);
  EXPECT_EQ(end->code, 4000);
  EXPECT_EQ(end->reason, "done");
}

// A completion comes once what was queued before it is written, and with
// ErrConnClosed when the viewer goes away first; shared bytes go out as they are.
TEST(Server, SendCompletionFollowsTheWrites) {
  std::mutex mu;
  std::shared_ptr<WsConn> conn;
  Running r(Options{}, [&](Server& s) {
    s.SetWebSocket(
        [&](std::shared_ptr<WsConn> c, const Request&) {
          std::lock_guard lk(mu);
          conn = c;
          return std::make_shared<Recorder>(c);
        },
        nullptr);
  });
  auto client = testing::WsClient::Dial(r.Port());
  ASSERT_TRUE(client.has_value()) << client.error().String();
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(mu);
    return conn != nullptr;
  }));
  std::shared_ptr<WsConn> c;
  {
    std::lock_guard lk(mu);
    c = conn;
  }
  struct Done {
    std::mutex mu;
    std::optional<Error> err;
  };
  auto await = [](const std::shared_ptr<Done>& d) -> std::optional<Error> {
    if (!testing::Eventually([&] {
          std::lock_guard lk(d->mu);
          return d->err.has_value();
        })) {
      return std::nullopt;
    }
    std::lock_guard lk(d->mu);
    return d->err;
  };
  auto completion = [](const std::shared_ptr<Done>& d) {
    return [d](const Error& e) {
      std::lock_guard lk(d->mu);
      d->err = e;
    };
  };

  // The 0 and 255 bytes show that binary payloads pass through unchanged.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'K', 'P', 0, 255, 7});
  auto first = std::make_shared<Done>();
  ASSERT_FALSE(c->SendText(std::string("hello")));
  ASSERT_FALSE(c->SendBinary(bytes));
  // The completion fires once everything queued before it has been written; here that is both
  // messages, so it carries no error.
  ASSERT_FALSE(c->OnSent(completion(first)));
  auto m = (*client)->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, "hello");
  m = (*client)->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, std::string("KP\0\xff\x07", 5));
  auto got = await(first);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);

  // More than the loopback buffers hold, and a viewer that leaves unread.
  auto big = std::make_shared<const std::vector<uint8_t>>(size_t{32} << 20, uint8_t{1});
  auto second = std::make_shared<Done>();
  ASSERT_FALSE(c->SendBinary(big));
  ASSERT_FALSE(c->OnSent(completion(second)));
  (*client)->Drop();
  got = await(second);
  ASSERT_TRUE(got.has_value());
  // The pending write can never finish, so the completion receives ErrConnClosed.
  EXPECT_TRUE(Is(*got, ErrConnClosed)) << got->String();
  // Once the connection is closed, OnSent itself refuses; Eventually covers the time the server
  // takes to reach that state.
  ASSERT_TRUE(testing::Eventually([&] { return bool(c->OnSent([](const Error&) {})); }));
}

TEST(Server, OversizedMessageClosesWith1009) {
  std::shared_ptr<Recorder> rec;
  std::mutex mu;
  Options o;
  // A message of exactly 1024 bytes is allowed; one byte more closes the connection with 1009
  // (message too big).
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
  // Polls for up to about 5 s until OnClose has run on the server side.
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard lk(rec->mu);
      if (rec->closed) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lk(rec->mu);
  ASSERT_TRUE(rec->closed);
  // The close started on the server side, so it is reported as a local failure.
  EXPECT_TRUE(rec->closed->localFailure);
  // Only the 1024-byte message reached the handler.
  EXPECT_EQ(rec->messages.size(), 1u);
}

// A server whose one connection the test holds.
struct OneConn {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<WsConn> conn;
  std::shared_ptr<Recorder> rec;
  size_t readLimit = 0;

  void setup(Server& s) {
    s.SetWebSocket(
        [this](std::shared_ptr<WsConn> c, const Request&) {
          // The limit is set inside the accept callback, before any message on this connection is
          // read.
          if (readLimit != 0) c->SetReadLimit(readLimit);
          std::lock_guard lk(mu);
          conn = c;
          rec = std::make_shared<Recorder>(c);
          cv.notify_all();
          return rec;
        },
        nullptr);
  }
  std::shared_ptr<WsConn> wait() {
    std::unique_lock lk(mu);
    // Returns null if no connection arrived within 5 s; callers assert on the result.
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return conn != nullptr; });
    return conn;
  }
};

// Fills the frame with one letter chosen by index and overwrites the start with "frameN:";
// frame(27, 10) gives "frame27:bb", since 27 % 26 selects 'b'.
std::shared_ptr<const std::string> frame(int i, size_t size) {
  auto s = std::make_shared<std::string>(size, char('a' + i % 26));
  std::string tag = fmt::format("frame{}:", i);
  s->replace(0, tag.size(), tag);
  return s;
}

TEST(Server, StuckPeerHoldsOnlyTheNewestFrameAndBoundedTexts) {
  OneConn one;
  Running r(Options{}, [&](Server& s) { one.setup(s); });
  auto client = testing::WsClient::Dial(r.Port());
  ASSERT_TRUE(client.has_value()) << client.error().String();
  auto c = one.wait();
  ASSERT_TRUE(c);
  // The client reads nothing: once the socket buffers fill, the write in
  // flight stalls and what follows waits in the queue, a frame and texts at
  // each step, until a text is refused.
  constexpr size_t kFrame = 256 << 10;
  int frames = 0;
  std::vector<std::string> accepted;
  int textNo = 0;
  bool refused = testing::Eventually(
      [&] {
        // SendBinaryLatest keeps at most one queued binary, replacing the waiting frame with the
        // newer one.
        EXPECT_FALSE(c->SendBinaryLatest(frame(frames++, kFrame)));
        std::string t = fmt::format("text{}", textNo++);
        // At most 8 texts may wait; the ninth is refused with ErrQueueFull instead of being
        // queued.
        Error e = c->SendTextBounded(std::make_shared<const std::string>(t), 8);
        WsQueued q = c->Queued();
        EXPECT_LE(q.binaries, 1u);
        EXPECT_LE(q.texts, 8u);
        if (!e) {
          accepted.push_back(t);
          return false;
        }
        EXPECT_TRUE(Is(e, ErrQueueFull));
        return true;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(refused);
  // Further frames after the refusal still leave one queued binary, since each replaces the last.
  for (int i = 0; i < 20; i++) EXPECT_FALSE(c->SendBinaryLatest(frame(frames++, kFrame)));
  EXPECT_EQ(c->Queued().binaries, 1u);
  // Reading again drains the stalled frames, then the newest one and the texts.
  std::string newest = *frame(frames - 1, kFrame);
  std::string last;
  size_t gotTexts = 0;
  int gotFrames = 0;
  // Reads until both the newest frame and every accepted text, in order, have arrived.
  while (last != newest || gotTexts < accepted.size()) {
    auto m = (*client)->Read();
    ASSERT_TRUE(m.has_value()) << m.error().String();
    if (m->starts_with("text")) {
      ASSERT_LT(gotTexts, accepted.size());
      EXPECT_EQ(*m, accepted[gotTexts++]);
    } else {
      last = std::move(*m);
      gotFrames++;
    }
  }
  // Replacement means some frames were never sent, so fewer arrive than were offered.
  EXPECT_LT(gotFrames, frames) << "a stalled peer skips frames";
  EXPECT_TRUE(testing::Eventually([&] {
    WsQueued e = c->Queued();
    return e.binaries == 0 && e.texts == 0;
  }));
  c->Close(1000);
  // Once Close has been called, both bounded sends report ErrConnClosed.
  EXPECT_TRUE(Is(c->SendBinaryLatest(frame(0, 10)), ErrConnClosed));
  EXPECT_TRUE(Is(c->SendTextBounded(std::make_shared<const std::string>("x"), 8), ErrConnClosed));
}

// A peer that reads slower than it is sent to is dropped once the bytes
// waiting for it pass the limit, instead of holding an ever longer queue.
TEST(Server, SendQueuePastItsByteLimitDropsThePeer) {
  OneConn one;
  Options o;
  // With a 1 MiB limit and 256 KiB per send, the queue overflows after a handful of sends once the
  // socket buffers are full.
  o.maxQueuedBytes = 1u << 20;
  Running r(o, [&](Server& s) { one.setup(s); });
  testing::RawWs peer(r.Port());  // reads nothing
  ASSERT_FALSE(peer.Err()) << peer.Err().String();
  auto c = one.wait();
  ASSERT_TRUE(c);
  // One buffer shared by every send: the queue holds references, not copies.
  auto chunk = std::make_shared<const std::string>(size_t{256} << 10, 'x');
  Error refused;
  for (int i = 0; i < 4096 && !refused; i++) refused = c->SendText(chunk);  // 1 GiB if never refused
  // The refused send leads to the connection being closed with the reason checked below.
  ASSERT_TRUE(Is(refused, ErrQueueFull)) << refused;
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(one.rec->mu);
    return one.rec->closed.has_value();
  }));
  std::lock_guard lk(one.rec->mu);
  EXPECT_EQ(one.rec->closed->text, "websocket: send queue over its limit (peer reads too slowly)");
  // Later sends fail with ErrConnClosed, not ErrQueueFull.
  EXPECT_TRUE(Is(c->SendText(chunk), ErrConnClosed));
}

// With a read-ahead budget the server stops reading while its consumer is
// behind, and reads on once the consumer has handled what it holds.
TEST(Server, ReadAheadWaitsForTheConsumer) {
  struct Slow : WsEvents {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> sizes;
    // It never calls Handled itself, so its read-ahead budget is never returned on its own.
    void OnMessage(std::string data, bool) override {
      std::lock_guard lk(mu);
      sizes.push_back(data.size());
      cv.notify_all();
    }
    void OnClose(const CloseInfo&) override {}
    size_t count() {
      std::lock_guard lk(mu);
      return sizes.size();
    }
  };
  auto slow = std::make_shared<Slow>();
  std::shared_ptr<WsConn> conn;
  std::mutex mu;
  Running r(Options{}, [&](Server& s) {
    s.SetWebSocket(
        [&](std::shared_ptr<WsConn> c, const Request&) {
          // A 1 MiB budget against 256 KiB messages allows four messages to be held before reading
          // stops.
          c->SetReadAhead(1u << 20);
          std::lock_guard lk(mu);
          conn = c;
          return slow;
        },
        nullptr);
  });
  testing::RawWs peer(r.Port());
  ASSERT_FALSE(peer.Err()) << peer.Err().String();
  const std::string msg(256 << 10, 'm');
  std::string all;
  for (int i = 0; i < 256; i++) all += testing::WsTextFrame(msg);  // 64 MiB
  // Returns how many bytes the socket accepted before writes made no progress for 2 s; reading on
  // the server has stopped, so that is less than the 64 MiB.
  const size_t taken = peer.SendUntilStalled(all, std::chrono::milliseconds(2000));
  EXPECT_LT(taken, all.size());
  // The budget is spent at the fourth message (each costs a little more than its bytes).
  EXPECT_TRUE(testing::Eventually([&] { return slow->count() == 4; }));
  const size_t held = slow->count();
  EXPECT_EQ(held, 4u);
  // Handling them lets reading go on.
  {
    std::lock_guard lk(mu);
    // Reporting each message as handled returns its bytes to the budget, so reading resumes.
    for (size_t i = 0; i < held; i++) conn->Handled(msg.size());
  }
  // At least four more messages arrive once the budget is freed.
  EXPECT_TRUE(testing::Eventually([&] { return slow->count() >= held + 4; }));
}

TEST(Server, PerConnectionReadLimit) {
  OneConn one;
  one.readLimit = 4096;
  Running r(Options{}, [&](Server& s) { one.setup(s); });
  auto client = testing::WsClient::Dial(r.Port());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(one.wait());
  ASSERT_FALSE((*client)->Send(std::string(4096, 'x')));
  // The per-connection limit applies to binary messages too: 4097 bytes closes the connection with
  // 1009.
  ASSERT_FALSE((*client)->SendBinary(std::string(4097, 'y')));
  auto end = (*client)->WaitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->closeFrame);
  EXPECT_EQ(end->code, 1009);
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(one.rec->mu);
    return one.rec->closed.has_value();
  }));
  std::lock_guard lk(one.rec->mu);
  // Only the message within the limit was delivered.
  EXPECT_EQ(one.rec->messages.size(), 1u);
}

TEST(Server, ListenFailsOnAHeldPortAndCloseEndsServe) {
  Running first(Options{}, [](Server&) {});
  Options o;
  o.port = first.Port();
  Server second(o);
  Error e = second.Listen();
  ASSERT_TRUE(e);
  // The error text names the address, the bind step and the system message.
  EXPECT_EQ(e.String(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.Port()));
  // Close before Serve: Serve returns at once.
  Server third(Options{});
  // Listening on port 0 binds a free port, which BoundPort reports.
  ASSERT_FALSE(third.Listen());
  EXPECT_NE(third.BoundPort(), 0);
  EXPECT_FALSE(third.Close());
  // Serve after Close returns no error and does not block.
  EXPECT_FALSE(third.Serve());
}

// A restart on the same port: once Close has returned, the port is free,
// even while the old server's threads are still winding down.
TEST(Server, ClosedServersPortCanBeBoundAtOnce) {
  // Twenty rounds, so that a port left held by the previous server's shutdown would show up.
  for (int round = 0; round < 20; round++) {
    Running first(Options{}, [](Server&) {});
    auto client = testing::WsClient::Dial(first.Port());
    EXPECT_FALSE(client.has_value()) << "no WebSocket route: the upgrade is refused";
    ASSERT_FALSE(first.srv.Close());
    Options o;
    o.port = first.Port();
    Server second(o);
    // The port the first server used binds again right after Close.
    ASSERT_FALSE(second.Listen()) << "round " << round;
  }
}

TEST(LoopbackGuard, HostAndOriginTable) {
  struct Case {
    std::string method;
    std::string host;
    std::optional<std::string> origin;
    bool upgrade;
    bool allowed;
  };
  const Case cases[] = {
      {"GET", "127.0.0.1:19999", std::nullopt, false, true},
      {"GET", "localhost", std::nullopt, false, true},
      {"GET", "LocalHost:19999", "https://evil.test", false, true},  // a read needs no Origin check
      {"GET", "[::1]:19999", std::nullopt, false, true},
      {"GET", "[::1]", std::nullopt, false, true},
      {"GET", "evil.test:19999", std::nullopt, false, false},  // a rebound name
      {"GET", "127.0.0.1.evil.test", std::nullopt, false, false},
      {"GET", "", std::nullopt, false, false},
      {"POST", "127.0.0.1:19999", std::nullopt, false, true},
      {"POST", "127.0.0.1:19999", "http://127.0.0.1:19999", false, true},
      {"POST", "localhost:19999", "HTTP://LOCALHOST:19999", false, true},
      {"POST", "127.0.0.1:19999", "https://evil.test", false, false},
      {"POST", "127.0.0.1:19999", "http://localhost:19999", false, false},  // another origin
      {"POST", "127.0.0.1:19999", "http://127.0.0.1:8080", false, false},
      {"POST", "127.0.0.1:19999", "null", false, false},
      {"DELETE", "evil.test", std::nullopt, false, false},
      {"GET", "127.0.0.1:19999", "https://evil.test", true, false},  // a cross-site upgrade
      {"GET", "127.0.0.1:19999", "http://127.0.0.1:19999", true, true},
      {"GET", "127.0.0.1:19999", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.upgrade = c.upgrade;
    // An empty host in the table means no Host header is sent at all.
    if (!c.host.empty()) r.headers.emplace_back("Host", c.host);
    if (c.origin) r.headers.emplace_back("Origin", *c.origin);
    auto refused = LoopbackGuard(r);
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.method << " " << c.host << " " << c.origin.value_or("-");
    if (refused) {
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(refused->body, "forbidden\n");
    }
  }
}

// A 200 response with a UTF-8 plain-text body, shared by the routing tests.
Response text(std::string body) { return Response{200, "text/plain; charset=utf-8", std::move(body), {}}; }

// A wrong method on a known path gives 405 with an Allow header; the longer prefix "/lidar/api/"
// wins over "/lidar/"; a prefix handler sees the path without its query; a route registered
// without a method takes every method.
TEST(Server, RoutesByMethodPrefixAndThrowingHandlers) {
  Running r(Options{}, [&](Server& s) {
    s.Handle("GET", "/api/config", [](const Request&) { return text("get config"); }, false);
    s.Handle("POST", "/api/config", [](const Request& q) { return text("saved " + q.body); }, true);
    s.Handle("POST", "/api/scale-scan", [](const Request&) { return text("scan"); }, false);
    s.Handle("/any", [](const Request& q) { return text("any " + q.method); });
    s.HandlePrefix("/lidar/", [](const Request& q) { return text("lidar " + q.path); });
    s.HandlePrefix("/lidar/api/", [](const Request& q) { return text("lidar api " + q.path); });
    s.Handle("GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("boom"); }, false);
    s.Handle("GET", "/boom-blocking", [](const Request&) -> Response { throw std::runtime_error("boom"); }, true);
  });
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"GET", "/api/config", "", 200, "get config"},
      {"POST", "/api/config", "{}", 200, "saved {}"},
      {"PUT", "/api/config", "", 405, "Method Not Allowed\n"},
      {"GET", "/api/scale-scan", "", 405, "Method Not Allowed\n"},
      {"GET", "/api/nothing", "", 404, "404 page not found\n"},
      {"DELETE", "/any", "", 200, "any DELETE"},
      {"POST", "/lidar/x/y?q=1", "", 200, "lidar /lidar/x/y"},
      {"GET", "/lidar/api/status", "", 200, "lidar api /lidar/api/status"},
      {"GET", "/lidar", "", 404, "404 page not found\n"},  // the prefix is a folder
  };
  for (const auto& c : cases) {
    auto res = testing::HttpDo(r.Port(), c.method, c.target, {}, c.body);
    ASSERT_TRUE(res.has_value()) << c.method << " " << c.target << ": " << res.error().String();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res->body, c.want) << c.method << " " << c.target;
  }
  auto m = testing::HttpDo(r.Port(), "PUT", "/api/config");
  ASSERT_TRUE(m.has_value());
  // The Allow header lists the registered methods of the path, comma-separated.
  EXPECT_EQ(m->Header("Allow"), "GET, POST");

  // A handler that throws loses its connection, on an I/O thread or a worker;
  // the server goes on serving.
  for (const char* path : {"/boom", "/boom-blocking"}) {
    // The throwing handler gets no response at all; the connection is dropped.
    auto res = testing::HttpDo(r.Port(), "GET", path);
    EXPECT_FALSE(res.has_value()) << path;
    auto next = testing::HttpDo(r.Port(), "GET", "/api/config");
    ASSERT_TRUE(next.has_value()) << path;
    EXPECT_EQ(next->body, "get config");
  }
}

TEST(Server, UpgradesOnlyOnTheirPaths) {
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<std::string> paths;
  // Records each accepted upgrade path; it runs on a server thread, hence the mutex.
  auto accept = [&](std::shared_ptr<WsConn> c, const Request& q) -> std::shared_ptr<WsEvents> {
    std::lock_guard lk(mu);
    paths.push_back(q.path);
    accepted++;
    return std::make_shared<Recorder>(c);
  };
  Running r(Options{}, [&](Server& s) {
    s.Handle("GET", "/api/live", [](const Request&) { return text("not an upgrade"); }, false);
    s.Handle("GET", "/page", [](const Request&) { return text("page"); }, false);
    s.HandleUpgrade("/api/live", accept);
    // The true argument makes "/lidar/" a prefix route, so "/lidar/api/live" upgrades while
    // "/lidar" does not.
    s.HandleUpgrade("/lidar/", accept, true);
  });
  for (const char* path : {"/api/live", "/lidar/api/live"}) {
    auto c = testing::WsClient::Dial(r.Port(), {.path = path});
    EXPECT_TRUE(c.has_value()) << path << ": " << c.error().String();
  }
  for (const char* path : {"/page", "/elsewhere", "/lidar"}) {
    auto c = testing::WsClient::Dial(r.Port(), {.path = path});
    ASSERT_FALSE(c.has_value()) << path;
  }
  // A plain GET on an upgrade path still reaches the ordinary handler.
  auto plain = testing::HttpGet(r.Port(), "/api/live");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body, "not an upgrade");
  // The accept callback runs asynchronously after the handshake, so the count is polled.
  ASSERT_TRUE(testing::Eventually([&] { return accepted == 2; }));
  std::lock_guard lk(mu);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/live", "/lidar/api/live"}));
}

// A "/slow" route whose response waits until the test releases it, on a
// server with a manual clock, for the graceful-stop tests.
struct SlowStop {
  ManualClock clock;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();

  Options options() {
    Options o;
    o.clock = &clock;
    return o;
  }
  void route(Server& s) {
    s.Handle("GET", "/slow", [this](const Request&) {
      // set_value may run only once, so each SlowStop serves a single "/slow" request.
      entered.set_value();
      // Waits on the shared future until the test calls release.set_value.
      released.wait();
      return text("slow done");
    }, true);
  }
  // Asks for "/slow" on another task; returns once the handler holds it.
  std::future<Result<testing::HttpResult>> ask(uint16_t port) {
    auto answer = std::async(std::launch::async, [port] { return testing::HttpGet(port, "/slow"); });
    EXPECT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    return answer;
  }
  // Starts a graceful stop with a 5 s limit; returns once it waits on the limit's timer.
  std::future<Error> stop(Server& srv) {
    auto stopped = std::async(std::launch::async, [&srv] { return srv.Shutdown(std::chrono::seconds(5)); });
    // BlockUntil(1) returns once one waiter is blocked on the manual clock, that is once Shutdown
    // has armed its limit timer.
    EXPECT_TRUE(clock.BlockUntil(1));
    return stopped;
  }
};

// A graceful stop lets a response in progress go out and does not wait for
// upgraded connections; past the limit it closes what is left.
TEST(Server, ShutdownFinishesResponsesAndLeavesUpgradedSockets) {
  SlowStop t;
  Running r(t.options(), [&](Server& s) {
    t.route(s);
    s.Handle("GET", "/quick", [](const Request&) { return text("quick"); }, false);
    s.HandleUpgrade("/live", [](std::shared_ptr<WsConn> c, const Request&) -> std::shared_ptr<WsEvents> {
      return std::make_shared<Recorder>(c);
    });
  });
  auto ws = testing::WsClient::Dial(r.Port(), {.path = "/live"});
  ASSERT_TRUE(ws.has_value());
  auto idle = testing::HttpGet(r.Port(), "/quick");  // a connection kept alive meanwhile
  ASSERT_TRUE(idle.has_value());
  auto slow = t.ask(r.Port());
  auto stopped = t.stop(r.srv);  // Shutdown waits for the slow response
  // Once Shutdown has begun, a new connection gets no answer within 1 s.
  EXPECT_FALSE(testing::HttpGet(r.Port(), "/quick", {}, 1000ms).has_value()) << "no new connection";
  t.release.set_value();
  auto res = slow.get();
  ASSERT_TRUE(res.has_value()) << res.error().String();
  EXPECT_EQ(res->body, "slow done");
  // Shutdown returns no error when everything in progress finished before the limit.
  EXPECT_FALSE(stopped.get());
  // The upgraded connection also ends after the stop.
  auto end = (*ws)->WaitEnd();
  EXPECT_TRUE(end.has_value());
}

// A request partly received is one in progress: the stop waits for the rest
// of it, up to the limit. (A first request makes sure the connection has
// been taken before the stop.)
TEST(Server, ShutdownWaitsForAPartlyReceivedRequest) {
  // The request lacks its closing blank line, so sending it alone leaves a request partly
  // received.
  constexpr std::string_view kAsk = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  auto route = [](Server& s) { s.Handle("GET", "/quick", [](const Request&) { return text("quick"); }, false); };
  for (bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "completed during the stop" : "never completed");
    SlowStop t;
    Running r(t.options(), route);
    testing::RawConn c(r.Port());
    ASSERT_FALSE(c.Err()) << c.Err().Message();
    ASSERT_FALSE(c.Send(std::string(kAsk) + "\r\n"));
    ASSERT_TRUE(c.ReadUntil("quick", 10s).has_value());
    ASSERT_FALSE(c.Send(kAsk));
    auto stopped = t.stop(r.srv);
    if (completes) {
      // The rest of the request still gets its answer, then the connection ends.
      ASSERT_FALSE(c.Send("\r\n"));
      auto answer = c.ReadAll(10s);
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_TRUE(answer->ends_with("\r\n\r\nquick")) << *answer;
      EXPECT_FALSE(stopped.get());
    } else {
      // The stop is still waiting for the rest of the request; advancing the manual clock by the 5
      // s limit makes Shutdown give up and return an error.
      EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
      t.clock.Advance(std::chrono::seconds(5));
      EXPECT_TRUE(stopped.get());
    }
  }
}

TEST(Server, ShutdownPastTheLimitCloses) {
  SlowStop t;
  Running r(t.options(), [&](Server& s) { t.route(s); });
  auto slow = t.ask(r.Port());
  auto stopped = t.stop(r.srv);
  // Reaching the limit on the manual clock makes Shutdown close the remaining connection and
  // return an error.
  t.clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(slow.get().has_value()) << "the connection was closed at the limit";
  // Releasing the handler afterwards lets its worker thread finish so the server can be torn down.
  t.release.set_value();
}

// A silent peer is dropped when the read deadline has passed on the steady
// clock, whatever the wall clock did meanwhile: after a step back the old
// check found the deadline still ahead and kept the dead connection for good.
TEST(Server, ReadDeadlineIgnoresWallClockSteps) {
  // Runs once with the wall clock stepped back an hour and once forward; the steady clock alone
  // must decide the deadline.
  for (Duration step : {Duration(-1h), Duration(1h)}) {
    SCOPED_TRACE(DurationString(step));
    ManualClock clock;
    OneConn one;
    Options o;
    o.clock = &clock;
    // pongTimeout sets the read deadline: 60 s of silence on the steady clock drops the peer.
    o.pongTimeout = 60s;
    Running r(o, [&](Server& s) { one.setup(s); });
    auto client = testing::WsClient::Dial(r.Port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(one.wait());
    auto received = [&](size_t n) {
      return testing::Eventually([&] {
        std::lock_guard lk(one.rec->mu);
        return one.rec->messages.size() == n;
      });
    };
    // Once the first message is in, the deadline is armed and reading goes on.
    ASSERT_FALSE((*client)->Send("first"));
    ASSERT_TRUE(received(1));
    clock.StepWall(step);
    // 59 s after the wall-clock step the deadline is still a second away, so the second message
    // must still be read.
    clock.Advance(59s);
    ASSERT_FALSE((*client)->Send("second"));
    ASSERT_TRUE(received(2)) << "dropped before its deadline";
    // The final second reaches the 60 s deadline, so the server ends the connection.
    clock.Advance(1s);
    auto end = (*client)->WaitEnd();
    ASSERT_TRUE(end.has_value()) << "not dropped at its deadline";
  }
}

}  // namespace
}  // namespace zenu::net
