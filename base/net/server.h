// A small loopback HTTP + WebSocket server shared by the agent's local servers.
// One port carries plain HTTP routes and WebSocket upgrades. Each connection
// lives on its own strand; a WebSocket session keeps one write in flight and
// queues the rest (text, binary, ping, close), so senders never block on a slow
// peer. Blocking work belongs on the worker pool, never on an I/O thread.
//
// Boost.Beast stays inside server.cpp: this header is cheap to include.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/worker_pool.h"

namespace zenu::net {

// Sentinel: a send on a connection that has closed (or is closing).
extern const Error ErrConnClosed;
// Sentinel: a bounded text send refused because its limit of texts already waits.
extern const Error ErrQueueFull;

struct Request {
  std::string method;  // "GET"
  std::string target;  // "/path?query"
  std::string path;    // "/path"
  std::string remote;  // "127.0.0.1:53122"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool upgrade = false;  // asks for a WebSocket

  // The first header of that name (case-insensitive); nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

using HttpHandler = std::function<Response(const Request&)>;

// Why a WebSocket read loop ended.
struct CloseInfo {
  bool closeFrame = false;  // the peer sent a close frame
  int code = 0;             // its status code (1005 when it carried none)
  std::string reason;       // its reason text
  bool timedOut = false;    // the read deadline passed (no pong in time)
  bool localFailure = false;  // a protocol failure on our side (e.g. message too big)
  std::string text;         // the failure as text, for logs
};

// What one message costs the read-ahead budget beyond its bytes: the
// bookkeeping of a waiting message, so that a flood of tiny ones is bounded too.
inline constexpr size_t kWsMessageOverhead = 512;

// What waits in a connection's send queue, not counting the write in flight.
struct WsQueued {
  size_t texts = 0;
  size_t binaries = 0;
};

// One open WebSocket connection. Sends are queued and never block; they fail
// with ErrConnClosed once the connection is closing.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual const std::string& RemoteAddr() const = 0;
  virtual Error SendText(std::shared_ptr<const std::string> data) = 0;
  virtual Error SendBinary(std::shared_ptr<const std::string> data) = 0;
  // The bytes as one binary message; shared with every other sender, never copied.
  virtual Error SendBinary(std::shared_ptr<const std::vector<uint8_t>> data) = 0;
  // A text send refused with ErrQueueFull while limit texts wait unsent, so a
  // peer that stops reading holds at most limit of them.
  virtual Error SendTextBounded(std::shared_ptr<const std::string> data, size_t limit) = 0;
  // A binary send in which the newest frame replaces one sent this way that
  // still waits unsent: a slow peer skips frames instead of piling them up.
  virtual Error SendBinaryLatest(std::shared_ptr<const std::string> data) = 0;
  // The largest message this connection reads (the server's maxMessageBytes
  // until set); a larger one closes the connection with 1009. Set it in the
  // accept function, before the first message is read.
  virtual void SetReadLimit(size_t bytes) = 0;
  // Flow control for a consumer that handles messages later: with a budget
  // set, each message given to OnMessage counts as waiting (its size plus
  // kWsMessageOverhead) until Handled is called with its size; while the
  // waiting bytes reach the budget, no further message is read, so a fast
  // sender waits in TCP instead of in our memory. The read deadline is off
  // while reading waits for the consumer. Set it in the accept function.
  virtual void SetReadAhead(size_t budget) = 0;
  // The message of this size given to OnMessage has been handled; any thread.
  virtual void Handled(size_t size) = 0;
  virtual WsQueued Queued() const = 0;
  virtual Error Ping() = 0;
  // Calls done once everything queued before it has been written (no error),
  // or with ErrConnClosed when the connection ends first; on the connection's
  // strand, so done must not block. Lets a sender keep one message in flight.
  // Fails (done is not called) when the connection is already closing.
  virtual Error OnSent(std::function<void(const Error&)> done) = 0;
  // Sends a close frame after what is queued, then ends the connection.
  virtual void Close(int code, std::string reason = {}) = 0;
  // Drops the TCP connection at once.
  virtual void Abort() = 0;

  Error SendText(std::string data) {
    return SendText(std::make_shared<const std::string>(std::move(data)));
  }
};

// Receives the events of one WebSocket connection, on that connection's strand
// (one at a time, in order). Handlers must not block: hand slow work to a pool.
class WsEvents {
 public:
  virtual ~WsEvents() = default;
  virtual void OnMessage(std::string data, bool binary) = 0;
  virtual void OnPong() {}
  // The last event; the connection is gone once it returns.
  virtual void OnClose(const CloseInfo& info) = 0;
};

// Called once the handshake succeeded; returns the connection's event sink.
using WsAccept = std::function<std::shared_ptr<WsEvents>(std::shared_ptr<WsConn>, const Request&)>;

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see BoundPort)
  int ioThreads = 1;
  size_t workers = 4;
  // Reading the HTTP request and completing the WebSocket opening or closing handshake.
  Duration handshakeTimeout = std::chrono::seconds(30);
  size_t maxMessageBytes = 64u << 20;  // larger messages close the connection with 1009
  // Largest HTTP request body; a larger one ends the connection. Read only
  // after the guard has accepted the request's headers. SIZE_MAX: maxMessageBytes.
  size_t maxBodyBytes = SIZE_MAX;
  // Bytes of text and binary messages that may wait unsent on one WebSocket
  // connection; a send past it fails with ErrQueueFull and drops the peer,
  // which cannot keep up. An empty queue always takes one message. 0: no limit.
  size_t maxQueuedBytes = 0;
  // Read deadline of a WebSocket connection, set at the handshake and moved
  // forward by every pong; zero turns it off.
  Duration pongTimeout{0};
  // A write that has not finished within this time drops the connection.
  Duration writeTimeout = std::chrono::seconds(10);
  // Writing one HTTP response, counted from the start of the write (a slow
  // handler does not eat into it); zero: handshakeTimeout.
  Duration responseWriteTimeout{0};
  Clock* clock = nullptr;  // timers of the sessions; the real clock when null
};

class Server {
 public:
  explicit Server(Options opts);
  // Closes and waits for Serve to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes, set before Serve. An exact path answers any method; a route may run
  // on the worker pool when it blocks. A handler that throws loses its
  // connection; the server goes on.
  void Handle(std::string path, HttpHandler h, bool blocking = false);
  // A route for one method on an exact path. A routed path asked with a
  // method it has no route for is answered 405.
  void Handle(std::string method, std::string path, HttpHandler h, bool blocking);
  // Every path below prefix (which ends in "/") that no exact route takes,
  // any method; the longest prefix wins.
  void HandlePrefix(std::string prefix, HttpHandler h, bool blocking = false);
  // WebSocket upgrades on path, or with prefix on every path below it. Once
  // such a route exists, an upgrade asked on any other path is routed as a
  // plain request (and SetWebSocket's catch-all is not used for it).
  void HandleUpgrade(std::string path, WsAccept accept, bool prefix = false);
  // Runs before routing every request, on its headers (the body is read only
  // once the guard lets the request through, so Request::body is empty here);
  // a response returned refuses the request and ends the connection.
  void SetGuard(std::function<std::optional<Response>(const Request&)> guard);
  // Requests no route matches are WebSocket handshakes; a request that is not
  // a valid upgrade is refused by the WebSocket layer and reported here.
  void SetWebSocket(WsAccept accept, std::function<void(const Request&, const Error&)> onUpgradeError);

  // Binds and listens; errors as "listen tcp 127.0.0.1:8181: <cause>".
  Error Listen();
  // The port bound by Listen (0 before).
  uint16_t BoundPort() const;
  // Serves until Close; runs the I/O threads, the caller's thread among them.
  Error Serve();
  // Stops accepting and drops every connection; Serve then returns. Idempotent.
  Error Close();
  // Stops accepting, closes idle connections and lets the responses in
  // progress go out; upgraded connections are not waited for. Then Close.
  // When the limit (on the options' clock) passes first, Close at that point
  // and an error.
  Error Shutdown(Duration limit);

  WorkerPool& Workers();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The Host header names this machine's loopback: 127.0.0.1, localhost or [::1],
// with or without a port.
bool IsLoopbackHost(std::string_view host);

// The guard of the console's routes against DNS rebinding and cross-site
// requests: a Host that is not loopback, and for every method but GET and
// HEAD and for WebSocket upgrades an Origin that is present and differs from
// the Host's own origin, are answered 403 "forbidden".
std::optional<Response> LoopbackGuard(const Request& r);

}  // namespace zenu::net
