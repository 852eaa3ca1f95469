// A fake cloud print server on 127.0.0.1 (ephemeral port) for every test that
// talks to the cloud: it records each request, answers from a script where a
// test gives one and otherwise serves the /client/* endpoints with plausible
// defaults. It can serve HTTPS with a self-signed certificate made at start.
//
// Reply order for a request: the first queued one-shot reply scripted for its
// method and path, else the handler set last for them, else the built-in endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zenu::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path, then "?" and the query when there is one
  std::string path;
  std::string query;   // raw, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  uint64_t connection = 0;  // serial number of the connection it came on (from 1)

  // The first header of that name (case-insensitive); none when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before answering; cut short when the server stops.
  std::chrono::milliseconds delay{0};
  // When set, the body is this many bytes of `fill`, streamed in pieces (for
  // size limits without building the body in memory); `body` is ignored.
  std::optional<uint64_t> streamBytes;
  char fill = 'A';

  static Reply JSON(int status, std::string body);
  static Reply Text(int status, std::string body);
  static Reply Redirect(int status, std::string location);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// The answer of the built-in version check ("/client/version", which asks for
// no API key).
struct VersionInfo {
  std::string Version = "3.3.0";  // version
  std::string MacURL;             // mac_url
  std::string WindowsURL;         // win_url
};

// A job as the fake server holds it (the server's job record).
struct FakeJob {
  int64_t id = 0;
  std::string title;
  std::string printerName;
  std::string contentType;
  std::string content;
  std::string authentication;  // left out of replies when empty
};

class FakeCloud {
 public:
  struct Options {
    bool tls = false;
    // With tls: further host names the certificate is valid for.
    std::vector<std::string> certNames;
  };
  explicit FakeCloud(Options opts);
  FakeCloud() : FakeCloud(Options{}) {}
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Ends every connection and joins the server's tasks (also done by the destructor).
  void Stop();

  // "http://127.0.0.1:<port>" (https with tls).
  std::string URL() const;
  uint16_t Port() const;
  // With tls: a PEM file holding the server's self-signed certificate, for
  // clients that are told to trust it. Empty without tls.
  std::string CAFile() const;

  // ---- Scripts. Method "*" matches any method; paths match exactly.
  // Queues a reply used once, before any handler or built-in endpoint.
  void Script(std::string method, std::string path, Reply reply);
  // Answers every later request for method and path (replacing an earlier handler).
  void Handle(std::string method, std::string path, Handler handler);
  // Answers every later request for method and path with reply.
  void Always(std::string method, std::string path, Reply reply);

  // ---- What was received (requests whose reading failed are not recorded).
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const;
  // Waits in real time until at least n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void ClearRequests();

  // ---- State behind the built-in endpoints.
  // When set, every /client/ request must carry exactly this Authorization
  // header, or it is answered 401.
  void SetAPIKey(std::string key);
  void SetComputerID(int64_t id);      // init's computerId (default 1)
  void SetCompanyName(std::string name);  // init's companyName (default "Fake Print Co")
  void SetForceUpdate(bool force);
  void SetVersion(VersionInfo info);
  void SetScaleListening(bool listening);  // init's and the heavy heartbeat's scaleListening
  void SetToken(std::string token);    // ws-token's token (default "fake-ws-token")
  // Adds a job to the pending list; its content is served at /client/jobs/<id>.
  // A final status ("done", "error" or "uncertain") posted for it takes it
  // off the list; RemoveJob forgets it (its calls then answer 404).
  void AddJob(FakeJob job);
  void RemoveJob(int64_t id);
  // Ids still on the pending list, in the order added.
  std::vector<int64_t> PendingJobs() const;
  // Queues a command; the next init or commands call delivers (and drops) it.
  void AddCommand(uint64_t id, std::string command);
  // Printer ids given by printer syncs so far.
  std::map<std::string, int64_t> PrinterIDs() const;

  // ---- The cloud WebSocket, "GET /client/ws" (ws, or wss with tls). An
  // upgrade is authorised by its `token` query matching the current token
  // (else 401), not by the API key; it is recorded like any request, so its
  // `hostname` and `token` are in the recorded query.
  // Later upgrades are refused with this status; 0 accepts them again.
  void RefuseWS(int status);
  // Sends a text message on every open connection; false when none is open.
  bool PushWS(const std::string& text);
  // Closes every open connection with a close frame carrying code.
  void CloseWS(uint16_t code);
  // Sends a close frame carrying code on every open connection and resets the
  // TCP connection right after it, as many servers do.
  void CloseWSAndReset(uint16_t code);
  // Open and later connections stop answering: at the next ping the
  // connection stops reading, so no pong is sent.
  void StallWS();
  size_t OpenWS() const;
  // Waits in real time until exactly n connections are open.
  bool WaitForOpenWS(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Pings received over all connections; waits until at least n have come.
  bool WaitForWSPings(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zenu::testing
