/*
 * Exercises the HTTP repository end to end against an in-process fake server that scripts replies
 * and records requests, so each operation's output can be compared byte for byte. The tests cover
 * the status-to-error mapping with its 512-byte excerpt and disabled-account rule, and the exact
 * method, target, headers and JSON body of every operation under three spellings of the base URL.
 * They also cover decoding of each reply type, including its lenient cases, the ws-token error
 * texts, and the download's size cap, credential handling, refusals and certificate check. Each
 * test builds its own fake and repository.
 */
#include "agent/client/api.h"

#include <gtest/gtest.h>

#include <ostream>

#include "testing/fakecloud/fake_cloud.h"

namespace zenu {
// Lets gtest stream an Error after a failed expectation by printing its message.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }
}  // namespace zenu

namespace zenu::client {
namespace {

using testing::FakeCloud;
using testing::FakeJob;
using testing::RecordedRequest;
using testing::Reply;

// The key holds a space and a slash, so the tests can see it arrive in Authorization exactly as
// given.
constexpr const char* kKey = "zp_live key/123";
constexpr const char* kHost = "my host&co";

// A configuration pointing at the fake; tests change ServerURL afterwards where they need other
// forms.
config::Config cfgFor(const FakeCloud& srv) {
  config::Config c;
  c.ServerURL = srv.URL();
  c.APIKey = kKey;
  return c;
}

// A repository over a client with default options unless a test passes its own, such as a CA file
// to trust.
std::shared_ptr<ServerRepository> newRepo(http::Client::Options opts = {}) {
  return NewHTTPServerRepository(http::Client(opts));
}

// One table drives two calls: the light heartbeat, which has the 404 rule, and the scale event,
// which does not. Each row checks the message, the status carried by the error and whether it
// matches errCompanyDisabled.
TEST(Repository, RepliesMapToErrorsByStatus) {
  const std::string long500(600, 'x');
  // late403 puts the whole object after 520 spaces, past the excerpt; cut403 starts the quoted
  // marker at byte 509, so the cut splits it; edge403 is 494 spaces plus the 18-byte marker,
  // ending exactly at byte 512.
  const std::string late403 = std::string(520, ' ') + "{\"error\":\"account_disabled\"}";
  const std::string cut403 = std::string(500, ' ') + "{\"error\":\"account_disabled\"}";
  const std::string edge403 = std::string(512 - 18, ' ') + "\"account_disabled\"";
  struct Case {
    const char* name;
    bool with404;  // the call is one with the 404 rule (light heartbeat)
    int status;
    std::string body;
    std::string want;  // "" = success
    bool disabled;
  } cases[] = {
      {"200", false, 200, "{}", "", false},
      {"404 with the rule", true, 404, "no such client", "server returned 404", false},
      {"404 without the rule", false, 404, "no such client", "server returned 404: no such client", false},
      {"500 cut at 512 bytes", false, 500, long500, "server returned 500: " + long500.substr(0, 512), false},
      {"500 empty body", false, 500, "", "server returned 500", false},
      {"401", true, 401, "{\"error\":\"bad key\"}", "server returned 401: {\"error\":\"bad key\"}", false},
      {"403 account_disabled in quotes", false, 403, "{\"error\":\"account_disabled\"}",
       "company disabled by ZenuPrint admin (server returned 403: {\"error\":\"account_disabled\"})", true},
      {"403 sentence", true, 403, "Account is disabled.",
       "company disabled by ZenuPrint admin (server returned 403: Account is disabled.)", true},
      {"403 bare word", false, 403, "account_disabled", "server returned 403: account_disabled", false},
      {"403 other", false, 403, "forbidden", "server returned 403: forbidden", false},
      {"403 marker after byte 512", false, 403, late403, "server returned 403: " + late403.substr(0, 512), false},
      {"403 marker cut by the excerpt", false, 403, cut403, "server returned 403: " + cut403.substr(0, 512),
       false},
      {"403 marker ending at byte 512", false, 403, edge403,
       "company disabled by ZenuPrint admin (server returned 403: " + edge403 + ")", true},
  };
  FakeCloud srv;
  auto repo = newRepo();
  auto cfg = cfgFor(srv);
  for (const auto& tc : cases) {
    // The row decides which endpoint is scripted, so the reply goes to the call made on the next
    // line.
    std::string path = tc.with404 ? "/client/heartbeat/light" : "/client/scale-event";
    srv.Script("POST", path, Reply::Text(tc.status, tc.body));
    Error err = tc.with404 ? repo->HeartbeatLight(cfg, 1) : repo->PushScaleEvent(cfg, kHost, "connected", "S");
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err;
      continue;
    }
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(err.Message(), tc.want) << tc.name;
    // Every failure keeps its HTTP status, the disabled case included, which is still a 403.
    EXPECT_EQ(http::StatusOf(err), tc.status) << tc.name;
    EXPECT_EQ(Is(err, errCompanyDisabled), tc.disabled) << tc.name;
  }
}

// Every operation is called once, and its single recorded request is checked for method, target,
// raw API key and body. Calls without a body must send no Content-Type, and the command result
// uses the largest uint64 id to show it is written unsigned.
TEST(Repository, EachOperationSendsItsRequest) {
  FakeCloud srv;
  // The job is added so that FetchJobContent with id 7 finds it and succeeds.
  srv.AddJob(FakeJob{7, "Label", "Zebra", "raw_base64", "Xlha", ""});
  auto repo = newRepo();
  auto cfg = cfgFor(srv);

  sysinfo::Stats stats;
  stats.CpuUsage = 12.5;
  stats.RamTotal = 8;
  stats.RamUsed = 4;
  stats.NetworkType = "ethernet";
  stats.LocalIP = "10.0.0.2";
  stats.Uptime = 61;
  // The stats object keeps its own field order and writes the zero disk figures, unlike the
  // alphabetical keys of the body around it.
  const std::string statsJSON =
      R"({"cpuUsage":12.5,"ramTotal":8,"ramUsed":4,"diskTotal":0,"diskUsed":0,"networkType":"ethernet","localIP":"10.0.0.2","uptime":61})";
  printer::Printer zebra{"Zebra <ZD420>", true, {}};
  printer::Printer office{"Office", false, {}};
  // Context values are already-encoded JSON: the quoted P arrives as a string and 5 as a number,
  // and job_id is written before printer.
  const std::map<std::string, std::string> context{{"printer", "\"P\""}, {"job_id", "5"}};

  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
    const char* method;
    std::string target;
    std::optional<std::string> body;  // none: no body and no Content-Type
  } cases[] = {
      {"FetchCommands", [&] { return bool(repo->FetchCommands(cfg, 42)); }, "GET",
       "/client/commands?computer_id=42", std::nullopt},
      {"FetchInitData", [&] { return bool(repo->FetchInitData(cfg, kHost, ClientVersion)); }, "POST",
       "/client/init",
       R"({"computerName":"my host\u0026co","hostname":"my host\u0026co","osType":"darwin","version":"3.3.0"})"},
      {"FetchJobContent", [&] { return bool(repo->FetchJobContent(cfg, 7)); }, "GET", "/client/jobs/7",
       std::nullopt},
      {"FetchJobs", [&] { return bool(repo->FetchJobs(cfg, kHost)); }, "GET", "/client/jobs?hostname=my+host%26co",
       std::nullopt},
      {"FetchWSToken", [&] { return bool(repo->FetchWSToken(cfg, kHost)); }, "POST", "/client/ws-token",
       R"({"hostname":"my host\u0026co"})"},
      {"HeartbeatHeavy with every record",
       [&] {
         // With every optional record present the body carries all six keys alphabetically, while
         // each record keeps its own field order.
         return bool(repo->HeartbeatHeavy(cfg, 42, WSStatus{true, false, 8181, 3}, ScaleStatus{true, "Scale <1>"},
                                          DimensionStatus{false, "CS20-01"}, stats, "[]"));
       },
       "POST", "/client/heartbeat/heavy",
       R"({"computer_id":42,"dimensionStatus":{"connected":false,"sensor_id":"CS20-01"},"printQueue":"[]",)"
       R"("scaleStatus":{"connected":true,"name":"Scale \u003c1\u003e"},"systemStats":)" +
           statsJSON + R"(,"wsStatus":{"running":true,"healthy":false,"port":8181,"connections":3}})"},
      {"HeartbeatHeavy without getters",
       [&] {
         // Without the optional records only computer_id, printQueue and systemStats remain, and
         // printQueue is sent as a JSON string with its quotes escaped.
         return bool(repo->HeartbeatHeavy(cfg, 42, std::nullopt, std::nullopt, std::nullopt, stats,
                                          R"([{"name":"Zebra","jobs":2}])"));
       },
       "POST", "/client/heartbeat/heavy",
       R"({"computer_id":42,"printQueue":"[{\"name\":\"Zebra\",\"jobs\":2}]","systemStats":)" + statsJSON + "}"},
      {"HeartbeatLight", [&] { return !repo->HeartbeatLight(cfg, 42); }, "POST", "/client/heartbeat/light",
       R"({"computer_id":42})"},
      {"PushScaleEvent", [&] { return !repo->PushScaleEvent(cfg, kHost, "connected", "Scale A"); }, "POST",
       "/client/scale-event", R"({"event":"connected","hostname":"my host\u0026co","name":"Scale A"})"},
      {"PushScaleWeight",
       [&] { return !repo->PushScaleWeight(cfg, kHost, 1.25, "stable", "kg", "ST,GS  1.25kg"); }, "POST",
       "/client/scale-weight",
       R"({"hostname":"my host\u0026co","raw":"ST,GS  1.25kg","status":"stable","unit":"kg","weight_kg":1.25})"},
      {"ReportCommandResult",
       [&] { return !repo->ReportCommandResult(cfg, 18446744073709551615ull, "success", "done"); }, "POST",
       "/client/command-result", R"({"command_id":18446744073709551615,"result":"done","status":"success"})"},
      {"SendLog", [&] { return !repo->SendLog(cfg, kHost, "error", "Init failed: x", context); }, "POST",
       "/client/log?hostname=my+host%26co",
       R"({"level":"error","message":"Init failed: x","context":{"job_id":5,"printer":"P"}})"},
      {"SendLog without context", [&] { return !repo->SendLog(cfg, "", "info", "hi", {}); }, "POST",
       "/client/log?hostname=", R"({"level":"info","message":"hi"})"},
      {"SyncPrinters", [&] { return bool(repo->SyncPrinters(cfg, 42, {zebra, office})); }, "POST",
       "/client/printers/sync",
       R"({"computer_id":42,"printers":[{"name":"Zebra \u003cZD420\u003e","default":true,"capabilities":{}},)"
       R"({"name":"Office","default":false,"capabilities":{}}]})"},
      {"SyncPrinters with none", [&] { return bool(repo->SyncPrinters(cfg, 42, {})); }, "POST",
       "/client/printers/sync", R"({"computer_id":42,"printers":null})"},
      {"UpdateJobStatus", [&] { return !repo->UpdateJobStatus(cfg, 7, "failed", ""); }, "POST",
       "/client/jobs/7/status", R"({"error":"","status":"failed"})"},
  };
  // A server URL typed with a final slash gives the same targets: one slash
  // between it and the path.
  for (const std::string& base : {srv.URL(), srv.URL() + "/", srv.URL() + "//"}) {
    // The trace names the base URL, so a failure shows which of the three spellings produced it.
    SCOPED_TRACE(base);
    cfg.ServerURL = base;
    for (const auto& tc : cases) {
      // Requests are cleared before each call, so exactly one recorded request is expected per
      // row.
      srv.ClearRequests();
      EXPECT_TRUE(tc.call()) << tc.name;
      auto got = srv.Requests();
      ASSERT_EQ(got.size(), 1u) << tc.name;
      const RecordedRequest& r = got[0];
      EXPECT_EQ(r.method, tc.method) << tc.name;
      EXPECT_EQ(r.target, tc.target) << tc.name;
      // The key must arrive unchanged, space and slash included.
      EXPECT_EQ(r.Header("Authorization"), kKey) << tc.name;
      if (tc.body) {
        EXPECT_EQ(r.body, *tc.body) << tc.name;
        EXPECT_EQ(r.Header("Content-Type"), "application/json") << tc.name;
      } else {
        EXPECT_EQ(r.body, "") << tc.name;
        EXPECT_EQ(r.Header("Content-Type"), std::nullopt) << tc.name;
      }
    }
  }
}

// Scripted replies cover a full init reply, one missing most keys, a non-JSON body and a wrongly
// typed value, followed by the decoders for jobs, commands, printer sync and the heavy heartbeat.
TEST(Repository, DecodesReplies) {
  FakeCloud srv;
  srv.SetComputerID(77);
  srv.SetCompanyName("Acme");
  srv.SetScaleListening(true);
  srv.AddCommand(9, "clear_queue");
  // The job's content is a URL, and its authentication is the JSON text that ParseURIAuth reads
  // later.
  srv.AddJob(FakeJob{5, "A", "Zebra", "pdf_uri", "https://files.example/a.pdf",
                     R"({"type":"basic","credentials":{"username":"u","password":"p"}})"});
  auto repo = newRepo();
  auto cfg = cfgFor(srv);

  auto init = repo->FetchInitData(cfg, kHost, ClientVersion);
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(init->ComputerID, 77);
  EXPECT_EQ(init->CompanyName, "Acme");
  EXPECT_TRUE(init->ScaleListening);
  ASSERT_EQ(init->Commands.size(), 1u);
  EXPECT_EQ(init->Commands[0].ID, 9u);
  EXPECT_EQ(init->Commands[0].Command, "clear_queue");
  // The fake's init reply holds an empty printerIds object, which decodes as a present but empty
  // map, unlike the absent key below.
  ASSERT_TRUE(init->PrinterIDs.has_value());  // present, empty
  EXPECT_TRUE(init->PrinterIDs->empty());

  // Unknown keys are ignored and absent ones keep zero values: computerId becomes 0 and printerIds
  // stays empty.
  srv.Script("POST", "/client/init", Reply::JSON(200, R"({"status":"ok","extra":[1,2]})"));
  init = repo->FetchInitData(cfg, kHost, ClientVersion);
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(init->ComputerID, 0);
  EXPECT_FALSE(init->PrinterIDs.has_value());

  // A body that is not JSON fails under the init decode prefix.
  srv.Script("POST", "/client/init", Reply::JSON(200, "<html>"));
  init = repo->FetchInitData(cfg, kHost, ClientVersion);
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().Message().starts_with("init: decode response: ")) << init.error();

  // A string where a number is expected fails the whole decode.
  srv.Script("POST", "/client/init", Reply::JSON(200, R"({"computerId":"seven"})"));
  EXPECT_FALSE(repo->FetchInitData(cfg, kHost, ClientVersion));

  auto jobs = repo->FetchJobs(cfg, kHost);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].ID, 5);
  auto job = repo->FetchJobContent(cfg, 5);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->Content, "https://files.example/a.pdf");
  auto auth = ParseURIAuth(job->Authentication);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->Type, "basic");
  EXPECT_EQ(auth->Credentials.Username, "u");
  EXPECT_EQ(auth->Credentials.Password, "p");

  // The test expects only the newly added command, with ID 10, in the reply.
  srv.AddCommand(10, "restart_spooler");
  auto cmds = repo->FetchCommands(cfg, 77);
  ASSERT_TRUE(cmds) << cmds.error();
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ((*cmds)[0].ID, 10u);

  // The sync reply's id map is checked for the printer just sent.
  auto ids = repo->SyncPrinters(cfg, 77, {printer::Printer{"Zebra", true, {}}});
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_TRUE(ids->has_value());
  EXPECT_EQ((**ids).at("Zebra"), 101);
  // An empty object has no printerIds, so the result holds no map rather than an empty one.
  srv.Script("POST", "/client/printers/sync", Reply::JSON(200, "{}"));
  ids = repo->SyncPrinters(cfg, 77, {});
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_FALSE(ids->has_value());

  // The fake was told to listen for scales, so the heavy heartbeat returns true.
  auto listening = repo->HeartbeatHeavy(cfg, 77, std::nullopt, std::nullopt, std::nullopt, {}, "[]");
  ASSERT_TRUE(listening) << listening.error();
  EXPECT_TRUE(*listening);
  // A plain-text 200 reply cannot be decoded, yet the heartbeat succeeds and reports false.
  srv.Script("POST", "/client/heartbeat/heavy", Reply::Text(200, "OK"));
  listening = repo->HeartbeatHeavy(cfg, 77, std::nullopt, std::nullopt, std::nullopt, {}, "[]");
  ASSERT_TRUE(listening) << "a 200 heavy heartbeat that is not JSON still succeeds: " << listening.error();
  EXPECT_FALSE(*listening);
}

// Each failure must carry the ws-token prefix, and only the disabled reply may match
// errCompanyDisabled.
TEST(Repository, WSTokenErrors) {
  FakeCloud srv;
  auto repo = newRepo();
  auto cfg = cfgFor(srv);
  auto tok = repo->FetchWSToken(cfg, kHost);
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok, "fake-ws-token");

  struct {
    const char* name;
    Reply reply;
    std::string want;
    bool disabled;
  } cases[] = {
      {"empty token", Reply::JSON(200, R"({"token":""})"), "ws-token: empty token in response", false},
      {"missing token", Reply::JSON(200, "{}"), "ws-token: empty token in response", false},
      {"status", Reply::Text(500, "boom"), "ws-token: server returned 500: boom", false},
      {"disabled", Reply::JSON(403, R"({"code":"account_disabled"})"),
       R"(ws-token: company disabled by ZenuPrint admin (server returned 403: {"code":"account_disabled"}))", true},
  };
  for (const auto& tc : cases) {
    srv.Script("POST", "/client/ws-token", tc.reply);
    auto r = repo->FetchWSToken(cfg, kHost);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    EXPECT_EQ(Is(r.error(), errCompanyDisabled), tc.disabled) << tc.name;
  }
  // A 200 reply that is not JSON is reported as a decode failure.
  srv.Script("POST", "/client/ws-token", Reply::JSON(200, "not json"));
  auto r = repo->FetchWSToken(cfg, kHost);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ws-token: decode response: ")) << r.error();

  // An unterminated IPv6 host makes the URL malformed, which is reported as a request-building
  // failure.
  config::Config bad = cfg;
  bad.ServerURL = "http://[::1";
  r = repo->FetchWSToken(bad, kHost);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ws-token: build request: ")) << r.error();

  // The URL is read before Stop; afterwards the transport error keeps the method and the full URL
  // behind the ws-token prefix.
  std::string url = srv.URL();
  srv.Stop();
  r = repo->FetchWSToken(cfg, kHost);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ws-token: Post \"" + url + "/client/ws-token\": ")) << r.error();
}

// Streams exactly the cap and one byte more: the first must arrive whole, and the second must fail
// with the size message.
TEST(Download, SizeLimitIsFiftyMiB) {
  FakeCloud srv;
  Reply exact;
  exact.streamBytes = kMaxDownloadBytes;
  srv.Script("GET", "/exact", exact);
  Reply over;
  over.streamBytes = kMaxDownloadBytes + 1;
  srv.Script("GET", "/over", over);
  auto repo = newRepo();

  auto ok = repo->DownloadContent(srv.URL() + "/exact", std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), kMaxDownloadBytes);
  auto big = repo->DownloadContent(srv.URL() + "/over", std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "file too large (>50MB)");
}

// Credentials go out only for the exact type "basic"; a differently cased type, another type or no
// auth sends no Authorization at all, never the API key.
TEST(Download, CredentialsAndRefusals) {
  FakeCloud srv;
  srv.Always("GET", "/doc.pdf", Reply::Text(200, "%PDF-1.7"));
  srv.Always("GET", "/missing.pdf", Reply::Text(404, "gone"));
  srv.Always("GET", "/to-file", Reply::Redirect(302, "file:///etc/passwd"));
  auto repo = newRepo();
  // The password holds a colon, so the expected header covers a colon inside the password.
  auto basic = [](const char* type) {
    uriAuth a;
    a.Type = type;
    a.Credentials.Username = "user";
    a.Credentials.Password = "pa:ss";
    return a;
  };

  struct {
    const char* name;
    std::optional<uriAuth> auth;
    std::optional<std::string> wantAuthorization;
  } cases[] = {
      {"basic", basic("basic"), "Basic dXNlcjpwYTpzcw=="},
      {"Basic is not basic", basic("Basic"), std::nullopt},
      {"bearer", basic("bearer"), std::nullopt},
      {"none: never the API key", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    srv.ClearRequests();
    auto body = repo->DownloadContent(srv.URL() + "/doc.pdf", tc.auth);
    ASSERT_TRUE(body) << tc.name << ": " << body.error();
    EXPECT_EQ(*body, "%PDF-1.7");
    auto got = srv.RequestsTo("GET", "/doc.pdf");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("Authorization"), tc.wantAuthorization) << tc.name;
  }

  // The 404 message holds no body text because downloads keep no error body.
  auto missing = repo->DownloadContent(srv.URL() + "/missing.pdf", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "server returned 404");
  EXPECT_EQ(http::StatusOf(missing.error()), 404);

  // An unterminated IPv6 host fails before any request, under the request-creation prefix.
  auto malformed = repo->DownloadContent("http://[::1", std::nullopt);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().Message().starts_with("failed to create request: ")) << malformed.error();

  // A file URL and a redirect to one are both refused by the transport and reported under the
  // generic prefix with the method and the requested URL.
  for (std::string url : {std::string("file:///etc/passwd"), srv.URL() + "/to-file"}) {
    auto refused = repo->DownloadContent(url, std::nullopt);
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().Message().starts_with("HTTP request failed: Get \"" + url + "\": "))
        << refused.error();
  }
}

// A TLS fake with its own certificate is refused by a default client and accepted once the client
// is given the fake's CA file.
TEST(Download, SelfSignedHTTPSIsRefused) {
  FakeCloud srv(FakeCloud::Options{.tls = true});
  srv.Always("GET", "/doc.pdf", Reply::Text(200, "%PDF-1.7"));
  auto refused = newRepo()->DownloadContent(srv.URL() + "/doc.pdf", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("HTTP request failed: ")) << refused.error();
  // The same server is fine once its certificate is trusted.
  auto trusted = newRepo({.caFile = srv.CAFile()})->DownloadContent(srv.URL() + "/doc.pdf", std::nullopt);
  ASSERT_TRUE(trusted) << trusted.error();
}

}  // namespace
}  // namespace zenu::client
