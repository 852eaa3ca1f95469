/*
 * Tests for the libcurl-backed http::Client, run against local FakeCloud servers. Each test
 * scripts replies on one or more fake servers and sends Requests through a Client. It then checks
 * both the Response or RequestError that came back and what the server recorded: query, headers,
 * body and connection id. The cases cover body caps by status, streaming sinks, scheme and
 * redirect limits, credentials across redirects, time-outs, TLS checking, sharing one transport
 * across threads, proxy choice and the status-error helpers, plus JoinURL and QueryEscape.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <set>
#include <thread>

#include "testing/fakecloud/fake_cloud.h"

namespace zenu {
// Lets gtest's `<< resp.error()` print the error's message in failure output; it sits in namespace
// zenu so argument-dependent lookup finds it for Error.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }
}  // namespace zenu

namespace zenu::http {
namespace {

using testing::FakeCloud;
using testing::Reply;

// One POST with a query, two headers and a body; the 201 reply must come back verbatim, and the
// server must have recorded each part exactly as sent.
TEST(HTTPClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  FakeCloud srv;
  srv.Script("POST", "/echo", Reply::JSON(201, "{\"a\":1}"));
  Client c;
  Request req;
  req.method = "POST";
  req.url = srv.URL() + "/echo?x=1";
  req.headers = {{"Authorization", "raw-key"}, {"Content-Type", "application/json"}};
  req.body = "{\"b\":2}";
  auto resp = c.Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "{\"a\":1}");
  EXPECT_FALSE(resp->truncated);

  auto got = srv.RequestsTo("POST", "/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].Header("authorization"), "raw-key");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // No Expect header reaches the server, so the body goes out without first waiting for a
  // 100-continue.
  EXPECT_EQ(got[0].Header("Expect"), std::nullopt);
  EXPECT_EQ(got[0].body, "{\"b\":2}");
}

// Which cap applies depends on the reply's status, not on which cap is larger. For "2xx one over",
// 1001 bytes against maxBody 1000 keep 1000 and set truncated, while exactly 1000 is not
// truncated. For "error over its cap", a 500 with 1 MiB keeps 512 bytes (maxErrorBody) even though
// maxBody allows 2 MiB.
TEST(HTTPClient, BodyCapsDependOnTheStatus) {
  FakeCloud srv;
  struct Case {
    const char* name;
    int status;
    uint64_t bytes;
    size_t maxBody, maxErrorBody;
    size_t wantLen;
    bool wantTruncated;
  } cases[] = {
      {"2xx at the cap", 200, 1000, 1000, 10, 1000, false},
      {"2xx one over", 200, 1001, 1000, 10, 1000, true},
      {"2xx far over", 200, 1 << 20, 1000, 10, 1000, true},
      {"error under its cap", 500, 10, 1000, 512, 10, false},
      {"error over its cap", 500, 1 << 20, 1 << 21, 512, 512, true},
      {"empty", 404, 0, 1000, 512, 0, false},
  };
  Client c;
  for (const auto& tc : cases) {
    Reply r;
    r.status = tc.status;
    // The fake server sends this many filler bytes as the body.
    r.streamBytes = tc.bytes;
    srv.Script("GET", "/blob", r);
    Request req;
    req.url = srv.URL() + "/blob";
    req.maxBody = tc.maxBody;
    req.maxErrorBody = tc.maxErrorBody;
    auto resp = c.Do(req);
    ASSERT_TRUE(resp) << tc.name << ": " << resp.error();
    EXPECT_EQ(resp->status, tc.status) << tc.name;
    EXPECT_EQ(resp->body.size(), tc.wantLen) << tc.name;
    EXPECT_EQ(resp->truncated, tc.wantTruncated) << tc.name;
  }
  // The connection cut short by a cap does not spoil the next request.
  srv.Script("GET", "/after", Reply::JSON(200, "ok"));
  Request req;
  req.url = srv.URL() + "/after";
  auto resp = c.Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "ok");
}

// With a sink set, 2xx bytes go to the sink and Response::body stays empty. For "2xx over the
// cap", 1 MiB against maxBody 1000 delivers exactly 1000 bytes to the sink and sets truncated. A
// 500 bypasses the sink, and its 10 bytes land in the body.
TEST(HTTPClient, ASinkTakesSuccessfulBodiesAsTheyArriveUnderTheSameCaps) {
  FakeCloud srv;
  struct Case {
    const char* name;
    int status;
    uint64_t bytes;
    size_t maxBody;
    size_t wantSunk, wantBody;
    bool wantTruncated;
  } cases[] = {
      {"2xx in many pieces", 200, 3 << 20, 4 << 20, 3 << 20, 0, false},
      {"2xx at the cap", 200, 1000, 1000, 1000, 0, false},
      {"2xx over the cap", 200, 1 << 20, 1000, 1000, 0, true},
      {"error replies stay in the body", 500, 10, 1000, 0, 10, false},
  };
  Client c;
  for (const auto& tc : cases) {
    Reply r;
    r.status = tc.status;
    r.streamBytes = tc.bytes;
    // Every body byte is 'S', so allFill shows the sink saw only body bytes and never headers or
    // other data.
    r.fill = 'S';
    srv.Script("GET", "/blob", r);
    Request req;
    req.url = srv.URL() + "/blob";
    req.maxBody = tc.maxBody;
    size_t sunk = 0, pieces = 0;
    bool allFill = true;
    req.bodySink = [&](std::string_view piece) {
      sunk += piece.size();
      ++pieces;
      allFill = allFill && piece.find_first_not_of('S') == std::string_view::npos;
      return Error();
    };
    auto resp = c.Do(req);
    ASSERT_TRUE(resp) << tc.name << ": " << resp.error();
    EXPECT_EQ(sunk, tc.wantSunk) << tc.name;
    EXPECT_TRUE(allFill) << tc.name;
    EXPECT_EQ(resp->body.size(), tc.wantBody) << tc.name;
    EXPECT_EQ(resp->truncated, tc.wantTruncated) << tc.name;
    // Over 1 MiB must arrive in more than one call, showing the body is streamed rather than
    // buffered and handed over once.
    if (tc.wantSunk > (1 << 20)) EXPECT_GT(pieces, 1u) << tc.name;
  }

  // The sink's failure stops the transfer and is the request's error.
  const Error diskFull = Error::New("no space left on device");
  Reply r;
  r.streamBytes = 1 << 20;
  srv.Script("GET", "/blob", r);
  Request req;
  req.url = srv.URL() + "/blob";
  // The sink fails on its first piece; Is finds diskFull in the returned error's chain, so the
  // sink's error is what Do reports.
  req.bodySink = [&](std::string_view) { return diskFull; };
  auto resp = c.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), diskFull)) << resp.error();
}

// Each URL either uses another scheme or is an http URL redirecting to one, and all must fail as
// RequestError. The message starts with `Get "<url>": `, naming the URL as requested even when the
// refused scheme appears only after a redirect.
TEST(HTTPClient, OnlyHTTPAndHTTPSAreFetchedAlsoAfterRedirects) {
  FakeCloud srv;
  srv.Always("GET", "/to-file", Reply::Redirect(302, "file:///etc/passwd"));
  srv.Always("GET", "/to-ftp", Reply::Redirect(302, "ftp://127.0.0.1/x"));
  Client c;
  for (std::string url : {std::string("file:///etc/passwd"), std::string("smb://127.0.0.1/share/x"),
                          std::string("ftp://127.0.0.1/x"), srv.URL() + "/to-file", srv.URL() + "/to-ftp"}) {
    Request req;
    req.url = url;
    auto resp = c.Do(req);
    ASSERT_FALSE(resp) << url << " was fetched";
    EXPECT_NE(As<RequestError>(resp.error()), nullptr) << url;
    EXPECT_TRUE(resp.error().Message().starts_with("Get \"" + url + "\": ")) << resp.error();
  }
}

// /r0 through /r10 each redirect to the next and /r11 answers, so the start point decides the hop
// count.
TEST(HTTPClient, FollowsAtMostTenRedirects) {
  FakeCloud srv;
  for (int i = 0; i < 11; ++i) {
    srv.Always("GET", fmt::format("/r{}", i), Reply::Redirect(302, fmt::format("/r{}", i + 1)));
  }
  srv.Always("GET", "/r11", Reply::JSON(200, "end"));
  srv.Always("GET", "/r10", Reply::Redirect(302, "/r11"));
  Client c;
  Request ten;
  ten.url = srv.URL() + "/r1";  // r1 … r10 redirect: ten hops to r11
  auto ok = c.Do(ten);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, "end");

  // Starting at r0 takes eleven redirects, one more than allowed, so Do fails instead of returning
  // the last redirect reply.
  Request eleven;
  eleven.url = srv.URL() + "/r0";
  auto bad = c.Do(eleven);
  ASSERT_FALSE(bad);
  EXPECT_NE(As<RequestError>(bad.error()), nullptr);
}

// A redirect within the same origin keeps the Authorization header. Redirects to another server
// drop it, both when it came from a raw header and when it came from basicAuth.
TEST(HTTPClient, CredentialsStayWithTheirHost) {
  FakeCloud origin, other;
  origin.Always("GET", "/same", Reply::Redirect(302, "/final"));
  origin.Always("GET", "/final", Reply::JSON(200, "here"));
  origin.Always("GET", "/away", Reply::Redirect(302, other.URL() + "/final"));
  other.Always("GET", "/final", Reply::JSON(200, "there"));
  Client c;

  Request req;
  req.headers = {{"Authorization", "secret-key"}};
  req.basicAuth = BasicAuth{"user", "pw"};
  req.url = origin.URL() + "/same";
  ASSERT_TRUE(c.Do(req));
  auto final = origin.RequestsTo("GET", "/final");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_TRUE(final[0].Header("Authorization").has_value());

  req.headers = {{"Authorization", "secret-key"}};
  req.basicAuth.reset();
  req.url = origin.URL() + "/away";
  // The first request to the other host carries only the header and the second only basicAuth;
  // each one is checked for leaking.
  ASSERT_TRUE(c.Do(req));
  req.headers.clear();
  req.basicAuth = BasicAuth{"user", "pw"};
  ASSERT_TRUE(c.Do(req));
  auto there = other.RequestsTo("GET", "/final");
  ASSERT_EQ(there.size(), 2u);
  for (const auto& r : there) EXPECT_EQ(r.Header("Authorization"), std::nullopt);
}

// A 150 ms limit against a 5 s delay; WithTimeout's copy reports its own limit, and the failure is
// flagged timedOut rather than read from the text.
TEST(HTTPClient, TimeOutIsARequestError) {
  FakeCloud srv;
  Reply slow = Reply::JSON(200, "late");
  slow.delay = std::chrono::seconds(5);
  srv.Script("GET", "/slow", slow);
  Client c = Client().WithTimeout(std::chrono::milliseconds(150));
  EXPECT_EQ(c.Timeout(), std::chrono::milliseconds(150));
  Request req;
  req.url = srv.URL() + "/slow";
  auto resp = c.Do(req);
  ASSERT_FALSE(resp);
  const RequestError* re = As<RequestError>(resp.error());
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->timedOut) << resp.error();
}

TEST(HTTPClient, ConnectionFailureNamesTheOperation) {
  FakeCloud srv;
  std::string url = srv.URL() + "/gone";
  // Stopping the server before the request leaves nothing listening, so the connection itself
  // fails.
  srv.Stop();
  Client c;
  Request req;
  req.method = "POST";
  req.url = url;
  auto resp = c.Do(req);
  ASSERT_FALSE(resp);
  // The method appears title-cased ("Post" for POST) in the error text.
  EXPECT_TRUE(resp.error().Message().starts_with("Post \"" + url + "\": ")) << resp.error();
}

// The server's certificate is self-signed, so the system's trust alone refuses it, and only a
// Client given its CA file gets through.
TEST(HTTPClient, HTTPSChecksTheCertificate) {
  FakeCloud srv(FakeCloud::Options{.tls = true});
  srv.Always("GET", "/x", Reply::JSON(200, "secure"));
  Request req;
  req.url = srv.URL() + "/x";

  auto refused = Client().Do(req);
  ASSERT_FALSE(refused) << "a self-signed certificate was accepted";
  EXPECT_NE(As<RequestError>(refused.error()), nullptr);

  auto trusted = Client(Client::Options{.caFile = srv.CAFile()}).Do(req);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "secure");
}

// Eight threads send ten POSTs each (80 in all) through two Clients sharing one transport. They
// alternate by even and odd i, and the server echoes each body so mismatched replies would show.
TEST(HTTPClient, OneClientServesManyThreads) {
  FakeCloud srv;
  srv.Handle("POST", "/n", [](const testing::RecordedRequest& r) { return Reply::JSON(200, r.body); });
  Client c;
  Client longer = c.WithTimeout(std::chrono::seconds(60));  // same transport
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Request req;
        req.method = "POST";
        req.url = srv.URL() + "/n";
        req.body = fmt::format("{}-{}", t, i);
        auto resp = (i % 2 == 0 ? c : longer).Do(req);
        if (resp && resp->body == *req.body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
  // Idle connections were kept and reused rather than one opened per request.
  std::set<uint64_t> conns;
  for (const auto& r : srv.Requests()) conns.insert(r.connection);
  // Fewer than 80 distinct connection ids means at least one connection carried more than one
  // request.
  EXPECT_LT(conns.size(), 80u);
}

TEST(HTTPClient, ProxyComesFromTheEnvironmentButNeverForLoopback) {
  FakeCloud proxy, direct;
  // A proxied request carries the absolute URL as its target, which is what the proxy fake is
  // scripted on. The .invalid host cannot resolve, so this reply can only come through the proxy.
  proxy.Always("GET", "http://print.example.invalid/x", Reply::JSON(200, "via proxy"));
  direct.Always("GET", "/y", Reply::JSON(200, "direct"));
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  struct Restore {
    ~Restore() { ::unsetenv("http_proxy"); }
  } restore;
  // The Client is built after the environment is set, since no_proxy is taken as it stood at
  // construction.
  Client c;

  Request far;
  far.url = "http://print.example.invalid/x";
  auto resp = c.Do(far);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "via proxy");

  Request near;
  near.url = direct.URL() + "/y";
  resp = c.Do(near);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "direct");
  // The loopback request went direct even with http_proxy set: the proxy saw only the one far
  // request.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// StatusOf finds the status through a Wrap, and Is still finds the sentinel passed as cause. An
// error that merely mentions 404 in its text yields 0, as does an empty Error.
TEST(HTTPClient, StatusErrorIsFoundByType) {
  Error sentinel = Error::New("sentinel");
  Error plain = NewStatusError(404, "server returned 404");
  Error wrapped = Wrap(NewStatusError(403, "sentinel (server returned 403)", sentinel), "ws-token");
  EXPECT_EQ(StatusOf(plain), 404);
  EXPECT_EQ(StatusOf(wrapped), 403);
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_EQ(StatusOf(Error::New("server returned 404")), 0);
  EXPECT_EQ(StatusOf(Error()), 0);
}

// Trailing slashes on base collapse to one, and a missing slash is added. An empty base returns
// path unchanged, and a query in path passes through untouched.
TEST(JoinURL, OneSlashBetween) {
  struct {
    std::string_view base, path, want;
  } cases[] = {
      {"https://a.test", "/client/init", "https://a.test/client/init"},
      {"https://a.test/", "/client/init", "https://a.test/client/init"},
      {"https://a.test//", "/client/init", "https://a.test/client/init"},
      {"https://a.test/api/", "client/init", "https://a.test/api/client/init"},
      {"https://a.test/api", "/client/jobs?hostname=a%2Fb", "https://a.test/api/client/jobs?hostname=a%2Fb"},
      {"", "/client/init", "/client/init"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURL(c.base, c.path), c.want) << c.base << " + " << c.path;
}

// Letters, digits and -_.~ stay as they are, a blank becomes "+", and every other byte becomes %XX
// in upper-case hex. A two-byte UTF-8 character gives two escapes.
TEST(QueryEscape, GoRules) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain-host_1.local~", "plain-host_1.local~"},
      {"my host", "my+host"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(QueryEscape(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace zenu::http
