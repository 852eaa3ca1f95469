#include "base/net/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include "base/format.h"
#include "base/proxy_env.h"

namespace zenu::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const Error ErrWSTimeout = Error::New("i/o timeout");
const Error ErrWSClosed = Error::New("use of closed network connection");

int WSCloseCodeOf(const Error& err) {
  const WSCloseError* c = As<WSCloseError>(err);
  return c != nullptr ? c->code : 0;
}

namespace {

struct ParsedURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;  // path and query
  std::optional<proxy::ProxyURL> proxy;  // an HTTP proxy to tunnel through
};

Result<ParsedURL> parseWSURL(const std::string& url) {
  ParsedURL p;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    p.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return Fail(Error::New("websocket: bad scheme"));
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (p.target.starts_with("?")) p.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return Fail(Error::New("websocket: user info not supported"));
  p.hostHeader = std::string(authority);
  std::string_view hostPart = authority;
  std::string_view portPart;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error::New("websocket: malformed host"));
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return Fail(Error::New("websocket: malformed host"));
      portPart = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    portPart = authority.substr(colon + 1);
  }
  if (hostPart.empty()) return Fail(Error::New("websocket: malformed host"));
  for (char c : portPart) {
    if (c < '0' || c > '9') return Fail(Error::New("websocket: malformed port"));
  }
  p.host = std::string(hostPart);
  p.port = portPart.empty() ? (p.tls ? "443" : "80") : std::string(portPart);
  return p;
}

Error trustSystemStore(ssl::context& ctx, const std::string& caFile) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
#ifdef _WIN32
  // OpenSSL knows no Windows store: copy its trusted roots in.
  if (HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT")) {
    X509_STORE* x509Store = SSL_CTX_get_cert_store(ctx.native_handle());
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
      const unsigned char* der = cert->pbCertEncoded;
      if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
        X509_STORE_add_cert(x509Store, x);
        X509_free(x);
      }
    }
    CertCloseStore(store, 0);
  }
#endif
  if (!caFile.empty()) {
    ctx.load_verify_file(caFile, ec);
    if (ec) return Errorf("websocket: cannot load trusted certificates: {}", ec.message());
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return {};
}

// The text of a network failure, without any part of the URL.
std::string failureText(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace

// The connection's state, used on its own I/O thread; the public calls post
// work there and wait for the outcome.
class WSClient::Impl {
 public:
  Impl(Clock& clock, bool tls, const std::string& caFile) : clock_(clock), work_(asio::make_work_guard(io_)) {
    if (tls) {
      sslCtx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      ctxErr_ = trustSystemStore(*sslCtx_, caFile);
      wss_ = std::make_unique<websocket::stream<ssl::stream<beast::tcp_stream>>>(io_, *sslCtx_);
    } else {
      ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    }
    auto onControl = [this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closeReceived_ = true;
      if (kind == websocket::frame_type::pong && onPong_) onPong_();
    };
    if (ws_) {
      ws_->control_callback(onControl);
    } else {
      wss_->control_callback(onControl);
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    stopTimers();
    asio::post(io_, [this] { closeSocket(); });
    work_.reset();
    thread_.join();
  }

  Error dial(const ParsedURL& u, Duration limit) {
    if (ctxErr_) return ctxErr_;
    std::promise<Error> done;
    armTimer(dialTimer_, limit, &Impl::dialTimedOut_);
    asio::post(io_, [this, &u, &done] {
      if (ws_) {
        startDial(*ws_, u, done);
      } else {
        startDial(*wss_, u, done);
      }
    });
    Error err = done.get_future().get();
    stopTimer(dialTimer_);
    if (err && dialTimedOut_.load()) return Error::New("websocket: handshake timed out");
    return err;
  }

  Result<std::string> read() {
    std::promise<Result<std::string>> done;
    asio::post(io_, [this, &done] {
      auto onRead = [this, &done](boost::system::error_code ec, size_t) {
        if (!ec) {
          std::string text = beast::buffers_to_string(buf_.data());
          buf_.consume(buf_.size());
          done.set_value(std::move(text));
          return;
        }
        done.set_value(Fail(readError(ec)));
      };
      if (ws_) {
        ws_->async_read(buf_, onRead);
      } else {
        wss_->async_read(buf_, onRead);
      }
    });
    return done.get_future().get();
  }

  Error ping(Duration writeWait) {
    std::promise<Error> done;
    std::shared_ptr<Timer> timer(clock_.AfterFunc(writeWait, [this] {
      writeTimedOut_ = true;
      asio::post(io_, [this] { closeSocket(); });
    }));
    asio::post(io_, [this, &done] {
      auto onPing = [this, &done](boost::system::error_code ec) {
        if (!ec) {
          done.set_value(Error());
        } else if (writeTimedOut_.load()) {
          done.set_value(ErrWSTimeout);
        } else if (closedLocally_.load()) {
          done.set_value(ErrWSClosed);
        } else {
          done.set_value(Error::New(failureText(ec)));
        }
      };
      if (ws_) {
        ws_->async_ping({}, onPing);
      } else {
        wss_->async_ping({}, onPing);
      }
    });
    Error err = done.get_future().get();
    timer->Stop();
    return err;
  }

  void setReadDeadline(std::optional<Duration> fromNow) {
    std::unique_ptr<Timer> old;
    {
      std::lock_guard lk(timerMu_);
      old = std::move(readTimer_);
      if (fromNow && !stopped_) {
        readTimer_ = clock_.AfterFunc(*fromNow, [this] {
          readTimedOut_ = true;
          asio::post(io_, [this] { closeSocket(); });
        });
      }
    }
    // Not waited for: this may run on the I/O thread (from the pong handler),
    // and the old deadline's callback only posts to it.
    if (old) old->Stop();
  }

  void setPongHandler(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(io_, [this, &done, fn = std::move(fn)]() mutable {
      onPong_ = std::move(fn);
      done.set_value();
    });
    done.get_future().get();
  }

  void close() {
    closedLocally_ = true;
    asio::post(io_, [this] { closeSocket(); });
  }

 private:
  template <class WS>
  void startDial(WS& ws, const ParsedURL& u, std::promise<Error>& done) {
    auto fail = [&done](std::string text) { done.set_value(Error::New(std::move(text))); };
    // Through a proxy the proxy resolves the server's name; only the proxy's
    // own name is looked up here.
    const std::string& host = u.proxy ? u.proxy->host : u.host;
    const std::string& port = u.proxy ? u.proxy->port : u.port;
    resolver_.async_resolve(host, port, [this, &ws, &u, &done, fail](boost::system::error_code ec,
                                                                     tcp::resolver::results_type results) {
      if (ec) {
        return fail(fmt::format("websocket: lookup {}{}: {}", u.proxy ? "proxy " : "",
                                u.proxy ? u.proxy->host : u.host, failureText(ec)));
      }
      if (dialTimedOut_.load()) return fail("websocket: handshake timed out");
      beast::get_lowest_layer(ws).async_connect(
          results, [this, &ws, &u, &done, fail](boost::system::error_code ec2, const tcp::endpoint&) {
            if (ec2) {
              return fail(fmt::format("websocket: dial tcp{}: {}", u.proxy ? " (proxy)" : "", failureText(ec2)));
            }
            if (u.proxy) return openTunnel(ws, u, done);
            secure(ws, u, done);
          });
    });
  }

  // Asks the proxy for a tunnel to the server ("CONNECT host:port"); once it
  // stands, TLS and the upgrade run inside it exactly as on a direct line.
  template <class WS>
  void openTunnel(WS& ws, const ParsedURL& u, std::promise<Error>& done) {
    const std::string authority = u.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", u.host, u.port)
                                                                         : fmt::format("{}:{}", u.host, u.port);
    connectRequest_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (u.proxy->hasCredentials) connectRequest_ += "Proxy-Authorization: " + u.proxy->BasicAuthorization() + "\r\n";
    connectRequest_ += "\r\n";
    auto& stream = beast::get_lowest_layer(ws);
    asio::async_write(stream, asio::buffer(connectRequest_), [this, &ws, &u, &done](boost::system::error_code ec, size_t) {
      // The request held the credentials: it goes as soon as it is written.
      std::fill(connectRequest_.begin(), connectRequest_.end(), '\0');
      if (ec) return done.set_value(Errorf("websocket: proxy: {}", failureText(ec)));
      proxyReply_.emplace();
      proxyReply_->skip(true);  // a CONNECT reply's body, if any, is never read
      bhttp::async_read_header(
          beast::get_lowest_layer(ws), proxyBuf_, *proxyReply_,
          [this, &ws, &u, &done](boost::system::error_code ec2, size_t) {
            if (ec2) return done.set_value(Errorf("websocket: proxy: {}", failureText(ec2)));
            const unsigned status = proxyReply_->get().result_int();
            if (status / 100 != 2) {
              return done.set_value(Errorf("websocket: proxy refused the tunnel: {} {}", status,
                                           std::string(bhttp::obsolete_reason(bhttp::int_to_status(status)))));
            }
            // The server speaks only after the client: bytes past the reply
            // cannot belong to the tunnel.
            if (proxyBuf_.size() != 0) return done.set_value(Error::New("websocket: proxy: malformed reply"));
            secure(ws, u, done);
          });
    });
  }

  template <class WS>
  void secure(WS& ws, const ParsedURL& u, std::promise<Error>& done) {
    auto fail = [&done](std::string text) { done.set_value(Error::New(std::move(text))); };
    if constexpr (std::is_same_v<WS, websocket::stream<ssl::stream<beast::tcp_stream>>>) {
      auto& tls = ws.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        return fail("websocket: cannot set the TLS server name");
      }
      tls.set_verify_callback(ssl::host_name_verification(u.host));
      tls.async_handshake(ssl::stream_base::client, [this, &ws, &u, &done, fail](boost::system::error_code ec3) {
        if (ec3) return fail(fmt::format("websocket: tls: {}", failureText(ec3)));
        upgrade(ws, u, done);
      });
    } else {
      upgrade(ws, u, done);
    }
  }

  template <class WS>
  void upgrade(WS& ws, const ParsedURL& u, std::promise<Error>& done) {
    ws.async_handshake(res_, u.hostHeader, u.target, [this, &done](boost::system::error_code ec) {
      if (!ec) return done.set_value(Error());
      if (ec == websocket::error::upgrade_declined && res_.result_int() != 0) {
        return done.set_value(Errorf("websocket: bad handshake (status {})", res_.result_int()));
      }
      done.set_value(Errorf("websocket: handshake: {}", failureText(ec)));
    });
  }

  Error readError(const boost::system::error_code& ec) {
    // The peer's close frame decides, whatever became of the connection after
    // it: a server that drops TCP right after its close frame fails our close
    // reply or the teardown with a reset, yet it closed with its code.
    if (ec == websocket::error::closed || closeReceived_) {
      const websocket::close_reason& r = ws_ ? ws_->reason() : wss_->reason();
      int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
      std::string text = fmt::format("websocket: close {}", code);
      if (!r.reason.empty()) text += fmt::format(": {}", std::string(r.reason.data(), r.reason.size()));
      return Error::Make<WSCloseError>(std::move(text), code, std::string(r.reason.data(), r.reason.size()));
    }
    if (readTimedOut_.load()) return ErrWSTimeout;
    if (closedLocally_.load()) return ErrWSClosed;
    return Error::New(failureText(ec));
  }

  void closeSocket() {
    boost::system::error_code ec;
    resolver_.cancel();
    if (ws_) {
      beast::get_lowest_layer(*ws_).socket().close(ec);
    } else {
      beast::get_lowest_layer(*wss_).socket().close(ec);
    }
  }

  void armTimer(std::unique_ptr<Timer>& slot, Duration d, std::atomic<bool> Impl::*flag) {
    std::lock_guard lk(timerMu_);
    slot = clock_.AfterFunc(d, [this, flag] {
      (this->*flag) = true;
      asio::post(io_, [this] { closeSocket(); });
    });
  }
  void stopTimer(std::unique_ptr<Timer>& slot) {
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lk(timerMu_);
      t = std::move(slot);
    }
    if (t) t->Stop();
  }
  void stopTimers() {
    {
      std::lock_guard lk(timerMu_);
      stopped_ = true;
    }
    stopTimer(dialTimer_);
    stopTimer(readTimer_);
  }

  Clock& clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_{io_};
  std::unique_ptr<ssl::context> sslCtx_;
  Error ctxErr_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
  std::unique_ptr<websocket::stream<ssl::stream<beast::tcp_stream>>> wss_;
  bhttp::response<bhttp::string_body> res_;
  std::string connectRequest_;
  beast::flat_buffer proxyBuf_;
  std::optional<bhttp::response_parser<bhttp::empty_body>> proxyReply_;
  beast::flat_buffer buf_;
  // Used on the I/O thread only.
  std::function<void()> onPong_;
  bool closeReceived_ = false;

  std::mutex timerMu_;
  bool stopped_ = false;
  std::unique_ptr<Timer> dialTimer_;
  std::unique_ptr<Timer> readTimer_;
  std::atomic<bool> dialTimedOut_{false};
  std::atomic<bool> readTimedOut_{false};
  std::atomic<bool> writeTimedOut_{false};
  std::atomic<bool> closedLocally_{false};

  std::thread thread_;  // last: started once everything else exists
};

Result<std::unique_ptr<WSClient>> WSClient::Dial(const std::string& url, const WSDialOptions& opts) {
  auto u = parseWSURL(url);
  if (!u) return Fail(u.error());
  // The same proxy as the HTTP calls take: http_proxy for ws, https_proxy for wss.
  auto px = proxy::FromEnvironment(u->tls ? "https" : "http", u->host);
  if (!px) return Fail(Wrap(px.error(), "websocket: proxy"));
  if (*px && (*px)->scheme != "http") {
    return Fail(Errorf("websocket: proxy scheme {} not supported for the socket", Quote((*px)->scheme)));
  }
  u->proxy = std::move(*px);
  Clock& clock = opts.clock != nullptr ? *opts.clock : Clock::Real();
  auto impl = std::make_shared<Impl>(clock, u->tls, opts.caFile);
  if (Error err = impl->dial(*u, opts.handshakeTimeout)) return Fail(err);
  return std::unique_ptr<WSClient>(new WSClient(std::move(impl)));
}

WSClient::~WSClient() = default;

Result<std::string> WSClient::Read() { return impl_->read(); }
void WSClient::SetReadDeadline(std::optional<Duration> fromNow) { impl_->setReadDeadline(fromNow); }
void WSClient::SetPongHandler(std::function<void()> onPong) { impl_->setPongHandler(std::move(onPong)); }
Error WSClient::WritePing(Duration writeWait) { return impl_->ping(writeWait); }
void WSClient::Close() { impl_->close(); }

}  // namespace zenu::net
