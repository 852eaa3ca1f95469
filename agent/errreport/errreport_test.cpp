#include "agent/errreport/errreport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/reportsink/report_sink.h"
#include "testing/wstest/wsclient.h"

namespace zenu::errreport {
namespace {

using namespace std::chrono_literals;

TEST(DSN, ParseTable) {
  struct Case {
    std::string dsn;
    std::string envelopeURL;  // empty: refused
    std::string auth;
  };
  const std::string client = std::string("Sentry sentry_version=7, sentry_client=zenuprint/") + ZENU_VERSION;
  const Case cases[] = {
      {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/",
       client + ", sentry_key=abc"},
      {"http://abc:sec@127.0.0.1:9000/base/path/7/", "http://127.0.0.1:9000/base/path/api/7/envelope/",
       client + ", sentry_key=abc, sentry_secret=sec"},
      {"ftp://abc@example.io/42", "", ""},
      {"https://example.io/42", "", ""},
      {"https://@example.io/42", "", ""},
      {"https://abc@example.io", "", ""},
      {"https://abc@example.io/", "", ""},
      {"https://abc@example.io/project", "", ""},
      {"https://abc@/42", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto d = ParseDSN(c.dsn);
    if (c.envelopeURL.empty()) {
      EXPECT_FALSE(d.has_value()) << c.dsn;
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.dsn << ": " << d.error();
    EXPECT_EQ(d->EnvelopeURL(), c.envelopeURL);
    EXPECT_EQ(d->AuthHeader(), c.auth);
  }
}

std::unique_ptr<Client> newClient(const testing::ReportSink& sink, Options o = {}) {
  o.dsn = sink.DSN();
  if (o.release.empty()) o.release = "zenuprint-client@3.3.0";
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(Client, SendsEventsAsEnvelopes) {
  testing::ReportSink sink;
  auto c = newClient(sink);
  std::string m = c->CaptureMessage("hello <there>");
  ASSERT_TRUE(c->Flush(10s));
  std::string e = c->CaptureError(Errorf("wrapped: {}", Error::New("cause")));
  ASSERT_TRUE(c->Flush(10s));
  RequestInfo req{"POST", "http://127.0.0.1:19999/api/x", {{"Host", "127.0.0.1:19999"}, {"Cookie", "secret"}}};
  std::string p = c->CapturePanic("boom", &req);
  ASSERT_TRUE(c->Flush(10s));
  ASSERT_EQ(m.size(), 32u);

  auto envs = sink.Envelopes();
  ASSERT_EQ(envs.size(), 3u);
  for (const auto& env : envs) {
    EXPECT_EQ(env.parseError, "");
    EXPECT_EQ(env.contentType, "application/x-sentry-envelope");
    EXPECT_NE(env.auth.find("sentry_key=pubkey"), std::string::npos) << env.auth;
    ASSERT_EQ(env.items.size(), 1u);
    EXPECT_EQ(env.items[0].header["type"], "event");
    EXPECT_EQ(env.items[0].payload["release"], "zenuprint-client@3.3.0");
    EXPECT_EQ(env.header["event_id"], env.items[0].payload["event_id"]);
  }
  EXPECT_EQ(envs[0].header["event_id"], m);
  EXPECT_EQ(envs[0].items[0].payload["level"], "info");
  EXPECT_EQ(envs[0].items[0].payload["message"]["formatted"], "hello <there>");
  EXPECT_EQ(envs[1].header["event_id"], e);
  EXPECT_EQ(envs[1].items[0].payload["level"], "error");
  EXPECT_EQ(envs[1].items[0].payload["exception"]["values"][0]["value"], "wrapped: cause");
  EXPECT_EQ(envs[2].header["event_id"], p);
  const auto& panic = envs[2].items[0].payload;
  EXPECT_EQ(panic["level"], "fatal");
  EXPECT_EQ(panic["exception"]["values"][0]["value"], "boom");
  EXPECT_EQ(panic["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_EQ(panic["request"]["method"], "POST");
  EXPECT_EQ(panic["request"]["url"], "http://127.0.0.1:19999/api/x");
  EXPECT_FALSE(panic["request"]["headers"].contains("Cookie"));
}

// A slow receiver: the queue holds a bounded number of events, more are
// dropped, and Flush gives up at its limit.
TEST(Client, BoundedQueueAndFlushLimit) {
  testing::ReportSink sink;
  ManualClock clock;
  auto c = newClient(sink, Options{.clock = &clock, .queueSize = 2});
  sink.Hold();
  ASSERT_NE(c->CaptureMessage("in flight"), "");
  ASSERT_TRUE(sink.WaitForEnvelopes(1));
  EXPECT_NE(c->CaptureMessage("queued 1"), "");
  EXPECT_NE(c->CaptureMessage("queued 2"), "");
  EXPECT_EQ(c->CaptureMessage("dropped"), "");
  EXPECT_EQ(c->Dropped(), 1u);

  auto flushed = std::async(std::launch::async, [&] { return c->Flush(2s); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(2s);
  EXPECT_FALSE(flushed.get());

  sink.Release();
  auto done = std::async(std::launch::async, [&] { return c->Flush(2s); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto envs = sink.Envelopes();
  ASSERT_EQ(envs.size(), 3u);
  EXPECT_EQ(envs[2].items[0].payload["message"]["formatted"], "queued 2");
}

TEST(Client, TransactionsAreSampled) {
  struct Case {
    bool tracing;
    double draw;
    bool kept;
  };
  const Case cases[] = {{true, 0.0, true}, {true, 0.099, true}, {true, 0.1, false}, {true, 0.9, false},
                        {false, 0.0, false}};
  testing::ReportSink sink;
  size_t sent = 0;
  for (const auto& cs : cases) {
    double draw = cs.draw;
    auto c = newClient(sink, Options{.enableTracing = cs.tracing, .tracesSampleRate = 0.1,
                                     .random = [draw] { return draw; }});
    RequestInfo req{"GET", "http://127.0.0.1:19999/", {}};
    SysTime t0 = c->clock().Now();
    EXPECT_EQ(c->CaptureTransaction(req, "GET /", 200, t0, t0 + 5ms), cs.kept) << cs.draw;
    ASSERT_TRUE(c->Flush(10s));
    if (cs.kept) sent++;
  }
  auto envs = sink.Envelopes();
  ASSERT_EQ(envs.size(), sent);
  const auto& tx = envs[0].items[0];
  EXPECT_EQ(tx.header["type"], "transaction");
  EXPECT_EQ(tx.payload["transaction"], "GET /");
  EXPECT_EQ(tx.payload["contexts"]["trace"]["op"], "http.server");
  EXPECT_EQ(tx.payload["contexts"]["trace"]["trace_id"].get<std::string>().size(), 32u);
}

// The middleware over a real server: handlers read their scope; a throwing
// handler is reported once, loses its connection, and the server goes on.
TEST(Middleware, ScopeAndPanicOverLoopback) {
  testing::ReportSink sink;
  std::shared_ptr<Client> c = newClient(sink);
  auto current = [c] { return c.get(); };
  net::Server srv(net::Options{});
  srv.Handle("POST", "/message", Middleware([](const net::Request& r) {
               Scope* s = FromRequest(r);
               if (s == nullptr) return net::Response{500, "text/plain", "no scope", {}};
               s->CaptureMessage("from handler");
               return net::Response{200, "text/plain", "sent", {}};
             }, {}, current), true);
  srv.Handle("GET", "/panic", Middleware([](const net::Request&) -> net::Response {
               throw std::runtime_error("handler panic");
             }, {}, current), true);
  ASSERT_FALSE(srv.Listen());
  std::thread th([&] { srv.Serve(); });

  auto r = testing::HttpDo(srv.BoundPort(), "POST", "/message", {}, "{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "sent");
  EXPECT_FALSE(testing::HttpGet(srv.BoundPort(), "/panic").has_value());
  auto again = testing::HttpDo(srv.BoundPort(), "POST", "/message", {}, "{}");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "sent");
  ASSERT_TRUE(c->Flush(10s));
  srv.Close();
  th.join();

  auto envs = sink.Envelopes();
  ASSERT_EQ(envs.size(), 3u);
  EXPECT_EQ(envs[0].items[0].payload["message"]["formatted"], "from handler");
  EXPECT_EQ(envs[0].items[0].payload["request"]["url"],
            "http://127.0.0.1:" + std::to_string(srv.BoundPort()) + "/message");
  EXPECT_EQ(envs[1].items[0].payload["exception"]["values"][0]["value"], "handler panic");
  EXPECT_EQ(envs[1].items[0].payload["request"]["method"], "GET");
}

}  // namespace
}  // namespace zenu::errreport
