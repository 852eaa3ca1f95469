// A WebSocket and HTTP client for tests against the agent's loopback servers.
// Every call has a time limit, so a missing answer fails a test instead of
// hanging it. Boost.Beast stays inside wsclient.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zenu::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

struct WsDialOptions {
  std::string path = "/";
  std::string host;  // Host header; "127.0.0.1:<port>" when empty
  Headers headers;   // e.g. {"Origin", "https://app.example.com"}
  milliseconds timeout{5000};
};

// How the server ended a connection.
struct WsEnd {
  bool closeFrame = false;  // a close frame came (else the TCP connection just ended)
  int code = 0;
  std::string reason;
};

class WsClient {
 public:
  // Connects and performs the handshake. A refused handshake fails with a
  // text that holds the HTTP status ("handshake refused: 403").
  static Result<std::unique_ptr<WsClient>> Dial(uint16_t port, WsDialOptions o = {});
  ~WsClient();

  Error Send(std::string_view text);
  Error SendBinary(std::string_view data);
  // The next data message (pings are answered while reading).
  Result<std::string> Read(milliseconds timeout = milliseconds(5000));
  // Reads until pred accepts a message, which is returned; others are skipped.
  Result<std::string> ReadUntil(const std::function<bool(const std::string&)>& pred,
                                milliseconds timeout = milliseconds(5000));
  // True when no data message arrives within d.
  bool Quiet(milliseconds d);
  // Reads until the server's next ping has come (and been answered).
  Error WaitPing(milliseconds timeout = milliseconds(5000));
  // Pings the server and waits for its pong: once it comes, the server has
  // read everything this client sent before.
  Error PingServer(milliseconds timeout = milliseconds(5000));
  // Reads until the server ends the connection.
  Result<WsEnd> WaitEnd(milliseconds timeout = milliseconds(5000));
  // Sends a close frame and waits for the server's.
  Error Close(int code, milliseconds timeout = milliseconds(5000));
  // Drops the TCP connection without a close frame.
  void Drop();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpResult {
  int status = 0;
  std::string contentType;
  std::string body;
  Headers headers;  // every header of the reply, in order

  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
};

Result<HttpResult> HttpGet(uint16_t port, std::string_view target, const Headers& headers = {},
                           milliseconds timeout = milliseconds(5000));
// Any method, with a body. A Host given in headers replaces the default one.
Result<HttpResult> HttpDo(uint16_t port, std::string_view method, std::string_view target,
                          const Headers& headers = {}, std::string body = {},
                          milliseconds timeout = milliseconds(5000));

}  // namespace zenu::testing
