#include "base/net/server.h"

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.h"
#include "base/log.h"

namespace zenu::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const Error ErrConnClosed = Error::New("websocket: connection closed");
const Error ErrQueueFull = Error::New("websocket: send queue full");

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(0, end + 1);
    rest = host.substr(end + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.front() != ':') return false;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return name == "127.0.0.1" || EqualFold(name, "localhost") || name == "[::1]";
}

std::optional<Response> LoopbackGuard(const Request& r) {
  Response forbidden{403, "text/plain; charset=utf-8", "forbidden\n", {}};
  std::string_view host = r.Header("Host").value_or("");
  if (!IsLoopbackHost(host)) return forbidden;
  bool safe = (r.method == "GET" || r.method == "HEAD") && !r.upgrade;
  if (safe) return std::nullopt;
  auto origin = r.Header("Origin");
  if (origin && !EqualFold(*origin, "http://" + std::string(host))) return forbidden;
  return std::nullopt;
}

namespace {

// Something the listener can drop when it closes.
class Session {
 public:
  virtual ~Session() = default;
  virtual void Abort() = 0;
  // A graceful stop: finish the response in progress, take no further request.
  virtual void Drain() {}
};

// The I/O context and the open sessions. Shared by the sessions so that no
// socket outlives the context it is registered with.
struct IoCore {
  asio::io_context ioc;
  std::mutex mu;
  bool closed = false;
  std::atomic<bool> draining{false};
  std::condition_variable cv;  // httpSessions changed
  int httpSessions = 0;        // plain HTTP connections, the ones a graceful stop waits for
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  // False when the server is closing: the caller drops the session.
  bool Add(const std::shared_ptr<Session>& s, bool http = false) {
    std::lock_guard lk(mu);
    if (closed || (http && draining)) return false;
    sessions.emplace(s.get(), s);
    if (http) httpSessions++;
    return true;
  }
  void Remove(Session* s, bool http = false) {
    std::lock_guard lk(mu);
    if (sessions.erase(s) != 0 && http) {
      httpSessions--;
      cv.notify_all();
    }
  }
  void DrainAll() {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(mu);
      draining = true;
      for (auto& [_, w] : sessions) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
    }
    for (auto& s : all) s->Drain();
  }
  void AbortAll() {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(mu);
      closed = true;
      for (auto& [_, w] : sessions) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
    }
    for (auto& s : all) s->Abort();
  }
};

struct Route {
  HttpHandler handler;
  bool blocking = false;
};

// The routes of one exact path: by method, and one for any method.
struct PathRoutes {
  std::map<std::string, Route, std::less<>> byMethod;
  std::optional<Route> any;
};

struct UpgradeRoute {
  std::string path;
  bool prefix = false;
  WsAccept accept;
};

bool underPrefix(std::string_view path, std::string_view prefix) {
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// What every session reads; fixed once Serve runs.
struct Shared {
  Options opts;
  Clock* clock = nullptr;
  WorkerPool* workers = nullptr;
  std::map<std::string, PathRoutes, std::less<>> routes;
  std::vector<std::pair<std::string, Route>> prefixes;  // longest first
  std::vector<UpgradeRoute> upgrades;
  std::function<std::optional<Response>(const Request&)> guard;
  WsAccept wsAccept;
  std::function<void(const Request&, const Error&)> onUpgradeError;
};

// System error texts with a lower-case first letter: "address already in use".
std::string sysText(const beast::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

using HttpRequest = http::request<http::string_body>;

Request toRequest(const HttpRequest& req, std::string remote) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target.substr(0, r.target.find('?'));
  r.remote = std::move(remote);
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  r.upgrade = websocket::is_upgrade(req);
  return r;
}

// ---------------------------------------------------------------- WebSocket

class WsSession final : public Session, public WsConn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, std::shared_ptr<IoCore> core, std::shared_ptr<const Shared> sh,
            std::string remote, const WsAccept* accept)
      : core_(std::move(core)),
        sh_(std::move(sh)),
        accept_(accept),
        ws_(std::move(stream)),
        remote_(std::move(remote)) {}

  ~WsSession() override { core_->Remove(this); }

  void Run(HttpRequest req, Request info) {
    req_ = std::move(req);
    info_ = std::move(info);
    if (!core_->Add(shared_from_this())) return;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = sh_->opts.handshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    readLimit_ = sh_->opts.maxMessageBytes;
    ws_.auto_fragment(false);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  const std::string& RemoteAddr() const override { return remote_; }

  Error SendText(std::shared_ptr<const std::string> data) override {
    return enqueue({Out::Text, std::move(data), {}});
  }
  Error SendBinary(std::shared_ptr<const std::string> data) override {
    return enqueue({Out::Binary, std::move(data), {}});
  }
  Error SendBinary(std::shared_ptr<const std::vector<uint8_t>> data) override {
    Out o{Out::Binary, nullptr, {}};
    o.bytes = std::move(data);
    return enqueue(std::move(o));
  }
  Error SendTextBounded(std::shared_ptr<const std::string> data, size_t limit) override {
    return enqueue({Out::Text, std::move(data), {}}, limit);
  }
  Error SendBinaryLatest(std::shared_ptr<const std::string> data) override {
    return enqueue({Out::Binary, std::move(data), {}, true});
  }
  void SetReadLimit(size_t bytes) override { readLimit_ = bytes; }
  void SetReadAhead(size_t budget) override { readAhead_ = budget; }
  void Handled(size_t size) override {
    {
      std::lock_guard lk(mu_);
      waiting_ -= std::min(waiting_, size + kWsMessageOverhead);
      if (!readHeld_ || waiting_ >= readAhead_ || finished_) return;
      readHeld_ = false;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->resumeRead(); });
  }
  WsQueued Queued() const override {
    std::lock_guard lk(mu_);
    WsQueued n;
    for (const auto& o : q_) {
      if (o.kind == Out::Text) n.texts++;
      if (o.kind == Out::Binary) n.binaries++;
    }
    return n;
  }
  Error Ping() override { return enqueue({Out::Ping, nullptr, {}}); }
  Error OnSent(std::function<void(const Error&)> done) override {
    Out o{Out::Sent, nullptr, {}};
    o.sent = std::move(done);
    return enqueue(std::move(o));
  }
  void Close(int code, std::string reason) override {
    websocket::close_reason cr(static_cast<uint16_t>(code));
    cr.reason = std::move(reason);
    (void)enqueue({Out::CloseFrame, nullptr, std::move(cr)});
  }
  void Abort() override {
    {
      // Once the socket is closed nothing may be posted: the context may no longer run.
      std::lock_guard lk(mu_);
      if (finished_) return;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

 private:
  struct Out {
    enum Kind { Text, Binary, Ping, CloseFrame, Sent } kind;
    std::shared_ptr<const std::string> data;
    websocket::close_reason close;
    bool latest = false;                                // a binary frame that a newer latest frame replaces
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // a binary message held as bytes
    std::function<void(const Error&)> sent;               // Sent: the completion to call

    asio::const_buffer buffer() const {
      return bytes != nullptr ? asio::buffer(*bytes) : asio::buffer(*data);
    }
    size_t size() const { return bytes != nullptr ? bytes->size() : data != nullptr ? data->size() : 0; }
  };

  // Empties the queue; completions waiting in it learn that the connection
  // ended. They run outside the lock: they may send again.
  void dropQueue() {
    std::deque<Out> q;
    {
      std::lock_guard lk(mu_);
      q.swap(q_);
      queuedBytes_ = 0;
    }
    for (auto& o : q) {
      if (o.kind == Out::Sent && o.sent) o.sent(ErrConnClosed);
    }
  }

  // Queues o; textLimit bounds the texts waiting for a bounded text send.
  Error enqueue(Out o, size_t textLimit = SIZE_MAX) {
    std::unique_lock lk(mu_);
    if (!open_ || closeQueued_) return ErrConnClosed;
    size_t bytes = o.size();
    if (size_t cap = sh_->opts.maxQueuedBytes; cap != 0 && bytes != 0 && !o.latest && queuedBytes_ != 0 &&
        queuedBytes_ + bytes > cap) {
      // A peer that reads slower than we send would hold an ever longer queue.
      closeQueued_ = true;
      overflowed_ = true;
      lk.unlock();
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
      return ErrQueueFull;
    }
    if (o.kind == Out::CloseFrame) closeQueued_ = true;
    if (o.latest) {
      for (auto& w : q_) {
        if (w.latest) {
          queuedBytes_ -= w.size();
          w.data = std::move(o.data);
          w.bytes = std::move(o.bytes);
          queuedBytes_ += w.size();
          return {};
        }
      }
    }
    if (textLimit != SIZE_MAX) {
      size_t texts = std::count_if(q_.begin(), q_.end(), [](const Out& w) { return w.kind == Out::Text; });
      if (texts >= textLimit) return ErrQueueFull;
    }
    queuedBytes_ += bytes;
    q_.push_back(std::move(o));
    if (!writing_) {
      writing_ = true;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
    }
    return {};
  }

  void onAccept(beast::error_code ec) {
    if (ec) {
      if (sh_->onUpgradeError) sh_->onUpgradeError(info_, Error::New(ec.message()));
      closeSocket();
      return;
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Runs inside the read operation, on the strand; the read holds a reference.
      if (kind == websocket::frame_type::pong) {
        armReadDeadline();
        if (events_) events_->OnPong();
      }
    });
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    events_ = (*accept_)(shared_from_this(), info_);
    armReadDeadline();
    doRead();
  }

  void doRead() {
    reading_ = true;
    ws_.read_message_max(readLimit_);
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      finish(ec);
      return;
    }
    std::string data = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    bool binary = !ws_.got_text();
    if (readAhead_ != 0) {
      std::lock_guard lk(mu_);
      waiting_ += data.size() + kWsMessageOverhead;
    }
    if (events_) events_->OnMessage(std::move(data), binary);
    if (readAhead_ != 0) {
      std::lock_guard lk(mu_);
      if (waiting_ >= readAhead_) {
        // The consumer is behind: wait for it. Its own slowness is no sign
        // of a dead peer, so the read deadline rests meanwhile.
        readHeld_ = true;
        readResting_ = true;
        if (readTimer_) readTimer_->Stop();
        readTimer_.reset();
        return;
      }
    }
    doRead();
  }

  void resumeRead() {
    if (socketClosed_ || reading_) return;
    readResting_ = false;
    armReadDeadline();
    doRead();
  }

  void finish(beast::error_code ec) {
    {
      std::lock_guard lk(mu_);
      open_ = false;
    }
    stopTimers();
    CloseInfo info;
    if (ec == websocket::error::closed) {
      info.closeFrame = true;
      info.code = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
      info.reason = std::string(ws_.reason().reason.c_str());
      info.text = info.reason.empty() ? fmt::format("websocket: peer closed with code {}", info.code)
                                      : fmt::format("websocket: peer closed with code {}: {}", info.code, info.reason);
    } else if (readTimedOut_) {
      info.timedOut = true;
      info.text = "websocket: read timeout (no pong within the deadline)";
    } else if (writeTimedOut_) {
      info.text = "websocket: write timeout";
    } else if (overflowed_) {
      info.text = "websocket: send queue over its limit (peer reads too slowly)";
    } else if (ec == websocket::error::message_too_big) {
      info.localFailure = true;
      info.text = fmt::format("websocket: message larger than {} bytes", size_t(readLimit_));
    } else if (ec.category() == beast::error_code(websocket::error::closed).category()) {
      info.localFailure = true;
      info.text = "websocket: " + ec.message();
    } else {
      info.text = ec.message();
    }
    auto events = std::move(events_);
    events_.reset();
    if (events) events->OnClose(info);
    closeSocket();
  }

  // Takes the next message off the queue and starts its write; the chain
  // ends when the queue is empty and the next send starts it again.
  void writeNext() {
    for (;;) {
      std::function<void(const Error&)> sent;
      {
        std::lock_guard lk(mu_);
        if (q_.empty() || socketClosed_) {
          writing_ = false;
          current_.reset();
          break;
        }
        if (q_.front().kind == Out::Sent) {
          // Everything queued before it has been written.
          sent = std::move(q_.front().sent);
          q_.pop_front();
        } else {
          current_ = std::move(q_.front());
          q_.pop_front();
          queuedBytes_ -= current_->size();
        }
      }
      if (current_) break;
      if (sent) sent(Error{});
    }
    if (!current_) {
      if (socketClosed_) dropQueue();
      return;
    }
    Out& o = *current_;
    armWriteTimer();
    auto done = [self = shared_from_this()](beast::error_code ec, size_t = 0) { self->onWrite(ec); };
    switch (o.kind) {
      case Out::Text:
      case Out::Binary:
        ws_.text(o.kind == Out::Text);
        ws_.async_write(o.buffer(), done);
        break;
      case Out::Ping:
        ws_.async_ping({}, [done](beast::error_code ec) { done(ec); });
        break;
      case Out::CloseFrame:
        ws_.async_close(o.close, [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Sent:
        break;  // never the write in flight: writeNext answers them
    }
  }

  void onWrite(beast::error_code ec) {
    if (writeTimer_) writeTimer_->Stop();
    bool wasClose = current_ && current_->kind == Out::CloseFrame;
    current_.reset();
    if (ec || wasClose) {
      dropQueue();
      {
        std::lock_guard lk(mu_);
        writing_ = false;
      }
      // A failed write leaves the stream unusable; the read loop ends next.
      if (ec) closeSocket();
      return;
    }
    writeNext();
  }

  // Clock timers fire on the clock's thread; they only post to the strand.
  std::unique_ptr<Timer> after(Duration d, void (WsSession::*fn)()) {
    std::weak_ptr<WsSession> weak = weak_from_this();
    return sh_->clock->AfterFunc(d, [weak, fn] {
      if (auto s = weak.lock()) {
        asio::post(s->ws_.get_executor(), [s, fn] { ((*s).*fn)(); });
      }
    });
  }

  void armReadDeadline() {
    if (sh_->opts.pongTimeout.count() <= 0 || socketClosed_) return;
    if (readTimer_) readTimer_->Stop();
    readTimer_ = after(sh_->opts.pongTimeout, &WsSession::onReadDeadline);
    readDeadline_ = sh_->clock->Steady() + sh_->opts.pongTimeout;
  }
  void onReadDeadline() {
    // A pong may have moved the deadline after this timer fired.
    if (socketClosed_ || readResting_ || sh_->clock->Steady() < readDeadline_) return;
    readTimedOut_ = true;
    closeSocket();
  }
  void armWriteTimer() {
    if (sh_->opts.writeTimeout.count() <= 0) return;
    if (writeTimer_) writeTimer_->Stop();
    writeSeq_++;
    writeTimer_ = after(sh_->opts.writeTimeout, &WsSession::onWriteDeadline);
    writeTimerSeq_ = writeSeq_;
  }
  void onWriteDeadline() {
    if (socketClosed_ || !current_ || writeTimerSeq_ != writeSeq_) return;
    writeTimedOut_ = true;
    closeSocket();
  }
  void stopTimers() {
    if (readTimer_) readTimer_->Stop();
    if (writeTimer_) writeTimer_->Stop();
  }

  void closeSocket() {
    if (socketClosed_) return;
    socketClosed_ = true;
    {
      std::lock_guard lk(mu_);
      closeQueued_ = true;
      finished_ = true;
    }
    dropQueue();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // A close handshake still waiting for the peer keeps its time-out timer
    // pending, which would hold the server's Close for that long: turn it off.
    websocket::stream_base::timeout off{};
    off.handshake_timeout = websocket::stream_base::none();
    off.idle_timeout = websocket::stream_base::none();
    off.keep_alive_pings = false;
    ws_.set_option(off);
    // No read is pending while it waits for the consumer, so none will fail
    // and report the end: report it here.
    if (events_ && !reading_) {
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
        if (self->events_) self->finish(asio::error::operation_aborted);
      });
    }
  }

  std::shared_ptr<IoCore> core_;
  std::shared_ptr<const Shared> sh_;
  const WsAccept* accept_;  // lives in sh_
  websocket::stream<beast::tcp_stream> ws_;
  std::string remote_;
  HttpRequest req_;
  Request info_;
  beast::flat_buffer buf_;
  std::shared_ptr<WsEvents> events_;
  std::atomic<size_t> readLimit_{0};  // applied before each read
  std::atomic<size_t> readAhead_{0};  // 0: read on at once

  mutable std::mutex mu_;  // read by senders on any thread
  bool open_ = false;
  bool closeQueued_ = false;
  bool finished_ = false;  // the socket is closed
  std::deque<Out> q_;      // waiting to be written
  bool writing_ = false;   // a write chain runs or is posted
  size_t queuedBytes_ = 0;  // message bytes in q_
  bool overflowed_ = false;  // dropped for a send queue over its limit
  size_t waiting_ = 0;       // read-ahead bytes given to the consumer and not yet handled
  bool readHeld_ = false;    // reading waits for Handled

  // Strand-only state.
  std::optional<Out> current_;  // the write in flight
  bool socketClosed_ = false;
  bool reading_ = false;  // a read is pending
  bool readResting_ = false;  // reading waits for the consumer; no read deadline
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  SteadyTime readDeadline_{};
  uint64_t writeSeq_ = 0;
  uint64_t writeTimerSeq_ = 0;
  std::unique_ptr<Timer> readTimer_;
  std::unique_ptr<Timer> writeTimer_;
};

// --------------------------------------------------------------------- HTTP

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<IoCore> core, std::shared_ptr<const Shared> sh)
      : core_(std::move(core)), sh_(std::move(sh)), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }
  ~HttpSession() override { core_->Remove(this, true); }

  void Run() {
    if (!core_->Add(shared_from_this(), true)) return;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->doRead(); });
  }

  void Abort() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

  void Drain() override {
    // A connection waiting for its next request ends; one with a request
    // partly received or a response in progress ends once the response has
    // been written. Between requests the read is cancelled rather than the
    // socket closed: bytes it has taken and not yet handed over show only
    // once it returns (onRead).
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->busy_) return;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

 private:
  // Strand-only, between requests: some of the next request has come.
  bool receiving() {
    beast::error_code ec;
    return buf_.size() != 0 || (parser_ && parser_->got_some()) || stream_.socket().available(ec) != 0;
  }

  void shutdownSend() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void doRead() {
    parser_.reset();
    if (core_->draining && !receiving()) {
      shutdownSend();
      return;
    }
    parser_.emplace();
    size_t limit = sh_->opts.maxBodyBytes == SIZE_MAX ? sh_->opts.maxMessageBytes : sh_->opts.maxBodyBytes;
    parser_->body_limit(limit);
    readRequest();
  }

  // The headers first: the guard judges them before any body is read.
  void readRequest() {
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        sh_->opts.handshakeTimeout));
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      shutdownSend();
      return;
    }
    // Cancelled by a drain: a request already begun is read to its end (the
    // stop's limit bounds the wait).
    if (ec == asio::error::operation_aborted && core_->draining && receiving()) {
      readRequest();
      return;
    }
    if (ec) return;
    busy_ = true;
    if (sh_->guard) {
      const HttpRequest& head = parser_->get();
      if (auto refused = sh_->guard(toRequest(head, remote_))) {
        // Its body stays unread: the connection ends with the answer.
        write(std::move(*refused), head.version(), false);
        return;
      }
    }
    if (parser_->is_done()) {
      route();
      return;
    }
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code bodyEc, size_t) {
      if (bodyEc) {
        // Too large, cut off or timed out: nothing sensible can be answered.
        self->closeSocket();
        return;
      }
      self->route();
    });
  }

  void route() {
    HttpRequest req = parser_->release();
    Request info = toRequest(req, remote_);
    if (info.upgrade) {
      for (const auto& u : sh_->upgrades) {
        if (u.prefix ? underPrefix(info.path, u.path) : info.path == u.path) {
          upgrade(std::move(req), std::move(info), &u.accept);
          return;
        }
      }
    }
    unsigned version = req.version();
    bool keepAlive = req.keep_alive();
    if (auto it = sh_->routes.find(info.path); it != sh_->routes.end()) {
      const PathRoutes& pr = it->second;
      if (auto m = pr.byMethod.find(info.method); m != pr.byMethod.end()) {
        serve(m->second, std::move(info), version, keepAlive);
      } else if (pr.any) {
        serve(*pr.any, std::move(info), version, keepAlive);
      } else {
        std::string allow;
        for (const auto& [method, _] : pr.byMethod) allow += (allow.empty() ? "" : ", ") + method;
        write(Response{405, "text/plain; charset=utf-8", "Method Not Allowed\n", {{"Allow", allow}}}, version,
              keepAlive);
      }
      return;
    }
    for (const auto& [prefix, route] : sh_->prefixes) {
      if (underPrefix(info.path, prefix)) {
        serve(route, std::move(info), version, keepAlive);
        return;
      }
    }
    if (sh_->wsAccept && (sh_->upgrades.empty() || !info.upgrade)) {
      upgrade(std::move(req), std::move(info), &sh_->wsAccept);
      return;
    }
    write(Response{404, "text/plain; charset=utf-8", "404 page not found\n", {}}, version, keepAlive);
  }

  void upgrade(HttpRequest req, Request info, const WsAccept* accept) {
    stream_.expires_never();
    auto ws = std::make_shared<WsSession>(std::move(stream_), core_, sh_, remote_, accept);
    ws->Run(std::move(req), std::move(info));
  }

  // Runs the handler here or on the worker pool. A handler that throws
  // loses its connection: nothing of its answer is known.
  void serve(const Route& route, Request info, unsigned version, bool keepAlive) {
    if (!route.blocking) {
      std::optional<Response> resp = callHandler(route.handler, info);
      if (!resp) {
        closeSocket();
        return;
      }
      write(std::move(*resp), version, keepAlive);
      return;
    }
    sh_->workers->Post([self = shared_from_this(), h = route.handler, info = std::move(info), version,
                        keepAlive]() mutable {
      std::optional<Response> resp = callHandler(h, info);
      asio::post(self->stream_.get_executor(), [self, resp = std::move(resp), version, keepAlive]() mutable {
        if (!resp) {
          self->closeSocket();
          return;
        }
        self->write(std::move(*resp), version, keepAlive);
      });
    });
  }

  static std::optional<Response> callHandler(const HttpHandler& h, const Request& info) {
    try {
      return h(info);
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", info.remote, e.what());
    } catch (...) {
      log::Printf("http: panic serving {}: unknown exception", info.remote);
    }
    return std::nullopt;
  }

  void closeSocket() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  void write(Response r, unsigned version, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    res->set(http::field::content_type, r.contentType);
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    Duration limit = sh_->opts.responseWriteTimeout.count() > 0 ? sh_->opts.responseWriteTimeout
                                                                 : sh_->opts.handshakeTimeout;
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      self->busy_ = false;
      if (ec || !res->keep_alive()) {
        self->shutdownSend();
        return;
      }
      // While draining too: the client may have begun its next request as
      // soon as it had this answer.
      self->doRead();
    });
  }

  std::shared_ptr<IoCore> core_;
  std::shared_ptr<const Shared> sh_;
  beast::tcp_stream stream_;
  std::string remote_ = "";
  bool busy_ = false;  // strand-only: a request read and not yet answered
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// ------------------------------------------------------------------- Server

class Server::Impl {
 public:
  explicit Impl(Options o)
      : core(std::make_shared<IoCore>()), acceptor(core->ioc), retry(core->ioc), workers(o.workers) {
    auto s = std::make_shared<Shared>();
    s->clock = o.clock != nullptr ? o.clock : &Clock::Real();
    s->opts = std::move(o);
    s->workers = &workers;
    shared = std::move(s);
  }

  void doAccept() {
    acceptor.async_accept(asio::make_strand(core->ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a little rather than spin.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code) {
          if (acceptor.is_open()) doAccept();
        });
        return;
      }
      std::make_shared<HttpSession>(std::move(socket), core, shared)->Run();
      doAccept();
    });
  }

  std::shared_ptr<IoCore> core;  // first: destroyed last
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  WorkerPool workers;
  std::shared_ptr<Shared> shared;  // written before Serve, read-only after
  // Serve runs until Close, also while no connection is open (a graceful
  // stop closes the listener first).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool closed = false;
  bool serving = false;
  uint16_t port = 0;
};

Server::Server(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  Close();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return !impl_->serving; });
  lk.unlock();
  impl_->workers.Join();
  // Answers that workers finished after the close were posted to a context
  // that no longer runs; run them now (their sockets are closed) so that
  // their sessions are released.
  impl_->core->ioc.restart();
  impl_->core->ioc.poll();
}

void Server::Handle(std::string path, HttpHandler h, bool blocking) {
  impl_->shared->routes[std::move(path)].any = Route{std::move(h), blocking};
}

void Server::Handle(std::string method, std::string path, HttpHandler h, bool blocking) {
  impl_->shared->routes[std::move(path)].byMethod[std::move(method)] = Route{std::move(h), blocking};
}

void Server::HandlePrefix(std::string prefix, HttpHandler h, bool blocking) {
  auto& p = impl_->shared->prefixes;
  p.emplace_back(std::move(prefix), Route{std::move(h), blocking});
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Server::HandleUpgrade(std::string path, WsAccept accept, bool prefix) {
  impl_->shared->upgrades.push_back(UpgradeRoute{std::move(path), prefix, std::move(accept)});
}

void Server::SetGuard(std::function<std::optional<Response>(const Request&)> guard) {
  impl_->shared->guard = std::move(guard);
}

void Server::SetWebSocket(WsAccept accept, std::function<void(const Request&, const Error&)> onUpgradeError) {
  impl_->shared->wsAccept = std::move(accept);
  impl_->shared->onUpgradeError = std::move(onUpgradeError);
}

Error Server::Listen() {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  const Options& o = im.shared->opts;
  std::string where = fmt::format("listen tcp {}:{}", o.address, o.port);
  if (im.closed) return Errorf("{}: server closed", where);
  if (im.listening) return {};
  beast::error_code ec;
  auto addr = asio::ip::make_address(o.address, ec);
  if (ec) return Errorf("{}: {}", where, sysText(ec));
  tcp::endpoint ep(addr, o.port);
  im.acceptor.open(ep.protocol(), ec);
  if (ec) return Errorf("{}: socket: {}", where, sysText(ec));
  im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  im.acceptor.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    return Errorf("{}: bind: {}", where, sysText(ec));
  }
  im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    return Errorf("{}: listen: {}", where, sysText(ec));
  }
  im.port = im.acceptor.local_endpoint(ec).port();
  im.listening = true;
  return {};
}

uint16_t Server::BoundPort() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

Error Server::Serve() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.closed) return {};
    if (!im.listening) return Error::New("serve: not listening");
    if (im.serving) return Error::New("serve: already serving");
    im.serving = true;
    im.keepRunning.emplace(im.core->ioc.get_executor());
    im.doAccept();
  }
  std::vector<std::thread> extra;
  for (int i = 1; i < im.shared->opts.ioThreads; i++) extra.emplace_back([&] { im.core->ioc.run(); });
  im.core->ioc.run();
  for (auto& t : extra) t.join();
  std::lock_guard lk(im.mu);
  im.serving = false;
  im.cv.notify_all();
  return {};
}

Error Server::Close() {
  auto& im = *impl_;
  std::unique_lock lk(im.mu);
  if (im.closed) return {};
  im.closed = true;
  auto closeHere = [&im] {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    im.retry.cancel();
    im.core->AbortAll();
    im.keepRunning.reset();
  };
  if (!im.serving || im.core->ioc.get_executor().running_in_this_thread()) {
    // Nothing else runs the context, or this is its thread.
    closeHere();
    return {};
  }
  // The listener belongs to the context's threads. Wait until it is closed,
  // so that the port can be bound again as soon as Close returns (a restart
  // on the same port).
  auto released = std::make_shared<bool>(false);
  asio::post(im.core->ioc, [&im, closeHere, released] {
    closeHere();
    std::lock_guard done(im.mu);
    *released = true;
    im.cv.notify_all();
  });
  im.cv.wait(lk, [&] { return *released || !im.serving; });
  // Serve returned before the posted close ran: nothing runs the context now.
  if (!*released) closeHere();
  return {};
}

Error Server::Shutdown(Duration limit) {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.closed || !im.serving) {
      // Nothing is being served: there is nothing to let finish.
      im.core->draining = true;
    } else {
      std::shared_ptr<IoCore> core = im.core;
      asio::post(core->ioc, [&im] {
        beast::error_code ignored;
        im.acceptor.close(ignored);
        im.retry.cancel();
      });
      core->DrainAll();
    }
  }
  auto expired = std::make_shared<bool>(false);
  std::shared_ptr<IoCore> core = im.core;
  auto timer = im.shared->clock->AfterFunc(limit, [core, expired] {
    std::lock_guard lk(core->mu);
    *expired = true;
    core->cv.notify_all();
  });
  bool onTime = false;
  {
    std::unique_lock lk(core->mu);
    core->cv.wait(lk, [&] { return core->httpSessions == 0 || *expired; });
    onTime = core->httpSessions == 0;
  }
  timer->Stop();
  Close();
  if (!onTime) return Error::New("http: shutdown limit passed with responses in progress");
  return {};
}

WorkerPool& Server::Workers() { return impl_->workers; }

}  // namespace zenu::net
