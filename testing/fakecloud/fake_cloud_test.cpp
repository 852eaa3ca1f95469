/*
 * Runs FakeCloud against a real HTTP client, one fresh server per test: scripted replies against
 * handlers and built-ins, the built-in job list and status flow, the API key check, Stop cutting a
 * pending delay short, and keep-alive reuse.
 */
#include "testing/fakecloud/fake_cloud.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/http_client.h"

namespace zenu::testing {
namespace {

http::Response send(const FakeCloud& srv, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::string> body = std::nullopt) {
  // One client for every call, so the keep-alive test can see its requests share a connection.
  static http::Client client;
  http::Request req;
  req.method = std::move(method);
  req.url = srv.URL() + target;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto resp = client.Do(req);
  EXPECT_TRUE(resp) << resp.error().Message();
  // A failed request has already failed the test; the empty Response only lets the checks that
  // follow run.
  return resp ? *resp : http::Response{};
}

TEST(FakeCloud, ScriptsComeBeforeHandlersBeforeBuiltIns) {
  FakeCloud srv;
  srv.Script("POST", "/client/ws-token", Reply::JSON(500, "once"));
  srv.Handle("*", "/client/ws-token", [](const RecordedRequest& r) { return Reply::JSON(200, r.method); });
  // The one-shot script answers first (500); the next two fall through to the handler, whose "*"
  // matches both POST and PUT.
  EXPECT_EQ(send(srv, "POST", "/client/ws-token").status, 500);
  EXPECT_EQ(send(srv, "POST", "/client/ws-token").body, "POST");
  EXPECT_EQ(send(srv, "PUT", "/client/ws-token").body, "PUT");
  // Nothing scripted, handled or built in for this path gives 404, yet it is still recorded as the
  // fourth request.
  EXPECT_EQ(send(srv, "GET", "/client/nothing").status, 404);
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].path, "/client/nothing");
}

TEST(FakeCloud, BuiltInJobFlow) {
  FakeCloud srv;
  srv.AddJob(FakeJob{1, "A", "Zebra", "raw_base64", "QQ==", ""});
  srv.AddJob(FakeJob{2, "B", "Zebra", "raw_base64", "Qg==", ""});
  // The list leaves content empty; only /client/jobs/<id> serves it.
  EXPECT_EQ(send(srv, "GET", "/client/jobs?hostname=h").body,
            R"([{"id":1,"title":"A","printerName":"Zebra","contentType":"raw_base64","content":""},)"
            R"({"id":2,"title":"B","printerName":"Zebra","contentType":"raw_base64","content":""}])");
  EXPECT_EQ(send(srv, "GET", "/client/jobs/2").body,
            R"({"id":2,"title":"B","printerName":"Zebra","contentType":"raw_base64","content":"Qg=="})");
  EXPECT_EQ(send(srv, "GET", "/client/jobs/3").status, 404);
  // "printing" is not final, so job 1 stays pending until "done" removes it.
  EXPECT_EQ(send(srv, "POST", "/client/jobs/1/status", {}, R"({"status":"printing","error":""})").status, 200);
  EXPECT_EQ(send(srv, "POST", "/client/jobs/1/status", {}, R"({"status":"done","error":""})").status, 200);
  EXPECT_EQ(send(srv, "GET", "/client/jobs").body,
            R"([{"id":2,"title":"B","printerName":"Zebra","contentType":"raw_base64","content":""}])");
}

TEST(FakeCloud, APIKeyIsCheckedWhenSet) {
  FakeCloud srv;
  srv.SetAPIKey("secret");
  EXPECT_EQ(send(srv, "POST", "/client/heartbeat/light").status, 401);
  // The header must equal the key exactly, so a "Bearer " prefix is refused.
  EXPECT_EQ(send(srv, "POST", "/client/heartbeat/light", {{"Authorization", "Bearer secret"}}).status, 401);
  EXPECT_EQ(send(srv, "POST", "/client/heartbeat/light", {{"Authorization", "secret"}}).status, 200);
}

TEST(FakeCloud, StopEndsPendingDelays) {
  FakeCloud srv;
  Reply slow = Reply::JSON(200, "late");
  slow.delay = std::chrono::minutes(10);
  srv.Always("GET", "/slow", slow);
  std::thread client([&] {
    http::Request req;
    req.url = srv.URL() + "/slow";
    EXPECT_FALSE(http::Client().Do(req));
  });
  // Waiting for the recorded request means Stop interrupts a delay already under way.
  ASSERT_TRUE(srv.WaitForRequests(1));
  srv.Stop();  // returns at once: the delay is cut short and the connection closed
  client.join();
}

TEST(FakeCloud, KeepAliveConnectionsAreReused) {
  FakeCloud srv;
  for (int i = 0; i < 3; ++i) send(srv, "POST", "/client/heartbeat/light");
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 3u);
  // The first and third requests came on the same connection serial.
  EXPECT_EQ(got[0].connection, got[2].connection);
}

}  // namespace
}  // namespace zenu::testing
