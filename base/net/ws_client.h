// An outbound WebSocket connection (ws and wss) with blocking calls that are
// safe to make from two tasks at once: one reader and one writer of pings.
// Deadlines run on a Clock: when one passes the connection is closed, which
// ends the call waiting on it. TLS checks the certificate and the host name
// against the system's trusted certificates (plus an extra file in tests).
// The socket takes the proxy that the HTTP calls take (see base/proxy_env.h):
// through an HTTP proxy it asks for a CONNECT tunnel, sending the proxy URL's
// credentials as Basic authorization, and runs TLS and the upgrade inside it,
// with the same certificate and host-name checks as on a direct line.
//
// Boost.Beast stays inside ws_client.cpp: this header is cheap to include.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace zenu::net {

// A close frame from the peer ended the read.
struct WSCloseError : detail::ErrorNode {
  WSCloseError(int c, std::string r) : code(c), reason(std::move(r)) {}
  int code;  // 1005 when the frame carried none
  std::string reason;
};
// The close code of a read error; 0 when no close frame ended it.
int WSCloseCodeOf(const Error& err);

// A read or write deadline passed ("i/o timeout").
extern const Error ErrWSTimeout;
// The connection was closed on this side.
extern const Error ErrWSClosed;

struct WSDialOptions {
  Clock* clock = nullptr;  // none: the real clock
  // The whole dial: name lookup, connect, TLS and the upgrade.
  Duration handshakeTimeout = std::chrono::seconds(45);
  // Extra trusted certificates (PEM file) besides the system's; tests only.
  std::string caFile;
};

class WSClient {
 public:
  // Dials url ("ws://" or "wss://"). The error text never holds the URL's
  // query, which may carry a credential.
  static Result<std::unique_ptr<WSClient>> Dial(const std::string& url, const WSDialOptions& opts);

  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // The next data message. Control frames are handled meanwhile (pongs call
  // the pong handler). Errors: WSCloseError, ErrWSTimeout, ErrWSClosed, or
  // the network's failure.
  Result<std::string> Read();
  // The read deadline, from now; none: no deadline. Also callable from the
  // pong handler.
  void SetReadDeadline(std::optional<Duration> fromNow);
  // Called on the connection's own thread for every pong; must be short.
  // Set before the first Read.
  void SetPongHandler(std::function<void()> onPong);
  // Sends a ping with an empty payload; fails (and closes the connection)
  // when it is not written within writeWait.
  Error WritePing(Duration writeWait);
  // Closes the socket at once (no close handshake); ends pending calls.
  void Close();

  class Impl;

 private:
  explicit WSClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zenu::net
