// Reports to the error-reporting service (Sentry) over its envelope endpoint:
// messages, errors and caught panics as events, and sampled request traces as
// transactions. Events are queued and sent by one background sender, so a
// caller never waits on the network; a full queue drops new events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/net/server.h"

namespace zenu::errreport {

// scheme://publicKey[:secret]@host[:port][/path]/projectID
struct DSN {
  std::string scheme;
  std::string publicKey;
  std::string secretKey;
  std::string host;  // with the port when one is given
  std::string path;  // between the host and the project id, "/" when none
  std::string projectID;

  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header's value.
  std::string AuthHeader() const;
};
Result<DSN> ParseDSN(std::string_view text);

struct Options {
  std::string dsn;
  std::string release;
  bool enableTracing = false;
  double tracesSampleRate = 0;
  // A number in [0, 1) per request, for trace sampling; a seeded generator when unset.
  std::function<double()> random;
  Clock* clock = nullptr;  // event times and Flush's limit; the real clock when null
  size_t queueSize = 30;   // events waiting to be sent; more are dropped
  Duration sendTimeout = std::chrono::seconds(30);
  std::string caFile;  // extra trusted certificates (tests)
};

// What an event says about the request it came from.
struct RequestInfo {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Options opts);
  // Stops the sender; what is still queued is dropped.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each returns the event's id ("" when the queue was full).
  std::string CaptureMessage(std::string_view message, const RequestInfo* req = nullptr);
  std::string CaptureError(const Error& err, const RequestInfo* req = nullptr);
  std::string CapturePanic(std::string_view what, const RequestInfo* req = nullptr);
  // A finished request as a trace; sampled at tracesSampleRate. Returns
  // whether it was kept.
  bool CaptureTransaction(const RequestInfo& req, std::string_view name, int status, SysTime start, SysTime end);

  // Waits until every queued event has been handed over, at most limit.
  bool Flush(Duration limit);
  uint64_t Dropped() const { return dropped_.load(); }
  Clock& clock() { return *clock_; }

 private:
  explicit Client(Options opts, DSN dsn);
  std::string capture(std::string_view level, std::string_view message,
                      const std::pair<std::string_view, std::string_view>* exception, std::string_view mechanism,
                      const RequestInfo* req);
  bool enqueue(std::string envelope);
  void sendLoop();
  std::string newID(size_t bytes);

  Options opts_;
  DSN dsn_;
  Clock* clock_;
  http::Client http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::mutex idMu_;
  uint64_t idState_;
  std::thread sender_;
};

// The process-wide client, set by Init (none before: every call is a no-op).
Error Init(Options opts);
Client* Current();
// Tests: replaces the process-wide client (null: none).
void SetCurrent(std::shared_ptr<Client> c);

// The error-reporting scope of the console request being handled on this
// thread; null outside the middleware or without a client.
class Scope {
 public:
  Scope(Client* c, RequestInfo req) : client_(c), req_(std::move(req)) {}
  std::string CaptureMessage(std::string_view message) { return client_->CaptureMessage(message, &req_); }
  std::string CaptureError(const Error& err) { return client_->CaptureError(err, &req_); }
  std::string CapturePanic(std::string_view what) { return client_->CapturePanic(what, &req_); }
  const RequestInfo& Request() const { return req_; }

 private:
  Client* client_;
  RequestInfo req_;
};
Scope* FromRequest(const net::Request& r);

struct MiddlewareOptions {
  bool repanic = true;           // raise a caught panic again after reporting it
  bool waitForDelivery = false;  // wait for the report before raising again
  Duration timeout = std::chrono::seconds(2);  // that wait's limit
};
// Wraps a console handler: a scope per request, a reported (and raised again)
// panic, a trace per request when sampled. The client is read per request.
net::HttpHandler Middleware(net::HttpHandler next, MiddlewareOptions opts = {},
                            std::function<Client*()> client = &Current);

}  // namespace zenu::errreport
