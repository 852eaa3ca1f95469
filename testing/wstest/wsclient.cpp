/*
 * Provides WebSocket and plain HTTP test clients for loopback servers. Each owns an io_context
 * that the calling thread drives one handler at a time through runUntil, without a background
 * thread. WsClient::Impl keeps one outstanding read. Its outcome stays stored until a caller
 * consumes it by clearing readDone. Ping and pong counts come from the control callback, which
 * fires only while a read is pending, so the waits for them start a read first. Dial connects and
 * handshakes, Close sends a close frame, and Drop cuts the socket without one.
 */
#include "testing/wstest/wsclient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/format.h"

namespace zenu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

// Runs handlers until done() or the deadline.
bool runUntil(asio::io_context& ioc, Steady::time_point deadline, const std::function<bool()>& done) {
  // done is checked before each handler, so a condition that is already true succeeds even after
  // the deadline. restart is needed because run_one_for leaves the context stopped once it runs
  // out of work.
  while (!done()) {
    auto now = Steady::now();
    if (now >= deadline) return false;
    ioc.restart();
    ioc.run_one_for(deadline - now);
  }
  return true;
}

Error connect(asio::io_context& ioc, tcp::socket& sock, uint16_t port, Steady::time_point deadline) {
  bool done = false;
  beast::error_code result;
  sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    done = true;
    result = ec;
  });
  if (!runUntil(ioc, deadline, [&] { return done; })) return Error::New("connect: timeout");
  if (result) return Errorf("connect: {}", result.message());
  return {};
}

}  // namespace

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;

  int pings = 0;
  int pongs = 0;
  bool readPending = false;
  bool readDone = false;
  beast::error_code readEc;
  std::string readData;

  // Only one async_read is ever in flight. A completed read that has not been consumed is kept, so
  // this does nothing until readDone is cleared.
  void startRead() {
    if (readPending || readDone) return;
    readPending = true;
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      readPending = false;
      readDone = true;
      readEc = ec;
      if (!ec) readData = beast::buffers_to_string(buf.data());
      // The buffer is emptied so the next message starts from nothing.
      buf.consume(buf.size());
    });
  }

  // The next read's outcome; false on timeout (the read stays pending).
  bool waitRead(milliseconds t) {
    startRead();
    return runUntil(ioc, Steady::now() + t, [&] { return readDone; });
  }

  // ws.text sets the frame type for this message only; the wait is fixed at 5 s.
  Error write(std::string_view data, bool text) {
    bool done = false;
    beast::error_code result;
    ws.text(text);
    ws.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) {
      done = true;
      result = ec;
    });
    if (!runUntil(ioc, Steady::now() + milliseconds(5000), [&] { return done; })) {
      return Error::New("write: timeout");
    }
    if (result) return Errorf("write: {}", result.message());
    return {};
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() { Drop(); }

Result<std::unique_ptr<WsClient>> WsClient::Dial(uint16_t port, WsDialOptions o) {
  auto im = std::make_unique<Impl>();
  auto deadline = Steady::now() + o.timeout;
  if (Error e = connect(im->ioc, im->ws.next_layer(), port, deadline)) return Fail(e);
  // A raw pointer is captured because im is later moved into the WsClient, while the Impl it owns
  // keeps its address.
  Impl* raw = im.get();
  im->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) raw->pings++;
    if (kind == websocket::frame_type::pong) raw->pongs++;
  });
  // The headers are copied into the decorator, since o does not outlive Dial.
  Headers extra = o.headers;
  im->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [k, v] : extra) req.set(k, v);
  }));
  std::string host = o.host.empty() ? fmt::format("127.0.0.1:{}", port) : o.host;
  websocket::response_type res;
  bool done = false;
  beast::error_code result;
  im->ws.async_handshake(res, host, o.path, [&](beast::error_code ec) {
    done = true;
    result = ec;
  });
  if (!runUntil(im->ioc, deadline, [&] { return done; })) return Fail(Error::New("handshake: timeout"));
  if (result) {
    // A status of 0 means no response was parsed; any other status except 101 is reported as a
    // refusal, for example "handshake refused: 403".
    if (res.result_int() != 0 && res.result_int() != 101) {
      return Fail(Errorf("handshake refused: {}", res.result_int()));
    }
    return Fail(Errorf("handshake: {}", result.message()));
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(im)));
}

Error WsClient::Send(std::string_view text) { return impl_->write(text, true); }
Error WsClient::SendBinary(std::string_view data) { return impl_->write(data, false); }

// Clearing readDone consumes the stored outcome so the next call starts a new read. A close frame
// is reported with its code.
Result<std::string> WsClient::Read(milliseconds timeout) {
  if (!impl_->waitRead(timeout)) return Fail(Error::New("read: timeout"));
  impl_->readDone = false;
  if (impl_->readEc == websocket::error::closed) {
    return Fail(Errorf("read: closed with code {}", static_cast<int>(impl_->ws.reason().code)));
  }
  if (impl_->readEc) return Fail(Errorf("read: {}", impl_->readEc.message()));
  return std::move(impl_->readData);
}

// Each Read gets only the time that is left: with a 1000 ms limit and a first message after 300
// ms, the next read gets about 700 ms. Messages that do not match are discarded.
Result<std::string> WsClient::ReadUntil(const std::function<bool(const std::string&)>& pred, milliseconds timeout) {
  auto deadline = Steady::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return Fail(Error::New("read: timeout"));
    auto m = Read(left);
    if (!m) return m;
    if (pred(*m)) return m;
  }
}

// True when nothing arrives within d; a message that does arrive stays stored for the next Read.
bool WsClient::Quiet(milliseconds d) { return !impl_->waitRead(d); }

// Counts only pings that arrive after the call; the pending read is what lets the control callback
// see them.
Error WsClient::WaitPing(milliseconds timeout) {
  int before = impl_->pings;
  impl_->startRead();
  if (!runUntil(impl_->ioc, Steady::now() + timeout, [&] { return impl_->pings > before; })) {
    return Error::New("no ping came");
  }
  return {};
}

// Succeeds once the ping has gone out and either the send failed or a new pong was counted.
Error WsClient::PingServer(milliseconds timeout) {
  int before = impl_->pongs;
  bool sent = false;
  beast::error_code result;
  impl_->ws.async_ping({}, [&](beast::error_code ec) {
    sent = true;
    result = ec;
  });
  impl_->startRead();
  if (!runUntil(impl_->ioc, Steady::now() + timeout, [&] { return sent && (result || impl_->pongs > before); })) {
    return Error::New("no pong came");
  }
  if (result) return Errorf("ping: {}", result.message());
  return {};
}

// Data messages are discarded until a read fails. That failure then describes how the connection
// ended.
Result<WsEnd> WsClient::WaitEnd(milliseconds timeout) {
  auto deadline = Steady::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now());
    if (left.count() <= 0 || !impl_->waitRead(left)) return Fail(Error::New("wait for end: timeout"));
    impl_->readDone = false;
    if (!impl_->readEc) continue;
    WsEnd end;
    // A close frame may be followed by a reset: the server's teardown can
    // close its socket before our close reply arrives, and then our own
    // teardown fails although the frame came.
    if (impl_->readEc == websocket::error::closed || impl_->ws.reason().code != websocket::close_code::none) {
      end.closeFrame = true;
      end.code = impl_->ws.reason().code;
      end.reason = std::string(impl_->ws.reason().reason.c_str());
    }
    return end;
  }
}

// The close also waits for the pending read to finish, since its handler refers to impl_ and would
// otherwise run later.
Error WsClient::Close(int code, milliseconds timeout) {
  bool done = false;
  beast::error_code result;
  impl_->ws.async_close(websocket::close_reason(static_cast<uint16_t>(code)), [&](beast::error_code ec) {
    done = true;
    result = ec;
  });
  auto deadline = Steady::now() + timeout;
  if (!runUntil(impl_->ioc, deadline, [&] { return done && !impl_->readPending; })) {
    return Error::New("close: timeout");
  }
  if (result) return Errorf("close: {}", result.message());
  return {};
}

// Returns at once on a closed socket, so the destructor after an earlier Drop does nothing.
// Running the context for 100 ms lets cancelled handlers complete.
void WsClient::Drop() {
  beast::error_code ignored;
  auto& s = impl_->ws.next_layer();
  if (!s.is_open()) return;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
  impl_->ioc.restart();
  impl_->ioc.run_for(milliseconds(100));
}

// The lookup ignores case, returns the first match, and gives "" when the header is absent.
std::string HttpResult::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Result<HttpResult> HttpGet(uint16_t port, std::string_view target, const Headers& headers, milliseconds timeout) {
  return HttpDo(port, "GET", target, headers, {}, timeout);
}

Result<HttpResult> HttpDo(uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                          std::string body, milliseconds timeout) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  // One deadline covers connect, write and read: with a 2 s timeout and a connect taking 0.5 s,
  // the rest gets 1.5 s.
  auto deadline = Steady::now() + timeout;
  if (Error e = connect(ioc, sock, port, deadline)) return Fail(e);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  for (const auto& [k, v] : headers) req.set(k, v);
  // A body is attached when it is non-empty or the method is not GET; prepare_payload then sets
  // Content-Length, which is 0 for an empty POST.
  if (!body.empty() || method != "GET") {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  bool done = false;
  beast::error_code result;
  http::async_write(sock, req, [&](beast::error_code ec, size_t) {
    done = true;
    result = ec;
  });
  if (!runUntil(ioc, deadline, [&] { return done; })) return Fail(Error::New("http: write timeout"));
  if (result) return Fail(Errorf("http: write: {}", result.message()));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  done = false;
  http::async_read(sock, buf, res, [&](beast::error_code ec, size_t) {
    done = true;
    result = ec;
  });
  if (!runUntil(ioc, deadline, [&] { return done; })) return Fail(Error::New("http: read timeout"));
  if (result) return Fail(Errorf("http: read: {}", result.message()));
  HttpResult out{static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body(), {}};
  // Every response header is also kept in arrival order, for the lookup in HttpResult::Header.
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace zenu::testing
