#include "testing/proxy/connect_proxy.h"

#include <sys/socket.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/base64.h"
#include "base/format.h"

namespace zenu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string percentEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "host:port" or "[v6]:port" into its parts.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || hp.substr(close + 1, 1) != ":") return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(hp.substr(0, colon));
    port = std::string(hp.substr(colon + 1));
  }
  return !host.empty() && !port.empty();
}

}  // namespace

namespace {
constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
}  // namespace

ScopedProxyEnv::ScopedProxyEnv(const std::map<std::string, std::string>& vars) {
  for (const char* name : kProxyVars) {
    if (const char* v = std::getenv(name)) saved_[name] = v;
    ::unsetenv(name);
  }
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
}

ScopedProxyEnv::~ScopedProxyEnv() {
  for (const char* name : kProxyVars) ::unsetenv(name);
  for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
}

class ConnectProxy::Impl {
 public:
  explicit Impl(Options opts) : opts_(std::move(opts)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      // Shutting the descriptors down wakes every blocked call; each thread
      // closes its own sockets.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  uint16_t port() const { return port_; }

  void refuse(int status) {
    std::lock_guard lk(mu_);
    refuse_ = status;
  }
  std::vector<std::string> tunnels() const {
    std::lock_guard lk(mu_);
    return tunnels_;
  }
  std::vector<std::string> forwarded() const {
    std::lock_guard lk(mu_);
    return forwarded_;
  }
  std::vector<int> refusals() const {
    std::lock_guard lk(mu_);
    return refusals_;
  }
  bool waitForTunnels(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return tunnels_.size() >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (ec) continue;
      open_.insert(s.native_handle());
      threads_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  // Registers a socket so that stop() can wake it; false when stopping.
  bool track(tcp::socket& s) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    open_.insert(s.native_handle());
    return true;
  }
  void untrackAndClose(tcp::socket& s) {
    if (!s.is_open()) return;
    {
      std::lock_guard lk(mu_);
      open_.erase(s.native_handle());
    }
    boost::system::error_code ec;
    s.close(ec);
  }

  void answer(tcp::socket& client, int status, bool askCredentials = false) {
    {
      std::lock_guard lk(mu_);
      refusals_.push_back(status);
    }
    bhttp::response<bhttp::string_body> res{bhttp::int_to_status(static_cast<unsigned>(status)), 11};
    if (askCredentials) res.set(bhttp::field::proxy_authenticate, "Basic realm=\"test proxy\"");
    res.set(bhttp::field::content_type, "text/plain");
    res.body() = "proxy says no\n";
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(client, res, ec);
  }

  // The address a name stands for: the table's, or the name itself when it
  // is an address.
  std::optional<asio::ip::address> resolve(const std::string& host) const {
    auto it = opts_.names.find(host);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(it != opts_.names.end() ? it->second : host, ec);
    if (ec) return std::nullopt;
    return addr;
  }

  bool connectUpstream(tcp::socket& up, const std::string& host, const std::string& port) {
    auto addr = resolve(host);
    if (!addr) return false;
    boost::system::error_code ec;
    up.open(addr->is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (ec || !track(up)) return false;
    up.connect(tcp::endpoint(*addr, static_cast<uint16_t>(std::stoi(port))), ec);
    return !ec;
  }

  void serve(tcp::socket client) {
    tcp::socket up(io_);
    handle(client, up);
    untrackAndClose(up);
    untrackAndClose(client);
  }

  void handle(tcp::socket& client, tcp::socket& up) {
    beast::flat_buffer buf;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(size_t{64} << 20);
    boost::system::error_code ec;
    bhttp::read(client, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();

    int refuse = 0;
    {
      std::lock_guard lk(mu_);
      refuse = refuse_;
    }
    if (opts_.username) {
      const std::string want = "Basic " + base64::Encode(*opts_.username + ":" + opts_.password);
      auto it = req.find(bhttp::field::proxy_authorization);
      if (it == req.end() || std::string(it->value()) != want) return answer(client, 407, true);
    }

    std::string host, port;
    if (req.method() == bhttp::verb::connect) {
      if (refuse != 0) return answer(client, refuse);
      const std::string target(req.target());
      if (!splitHostPort(target, host, port)) return answer(client, 400);
      if (!connectUpstream(up, host, port)) return answer(client, 502);
      const std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      asio::write(client, asio::buffer(ok), ec);
      if (ec) return;
      if (buf.size() != 0) {
        asio::write(up, buf.data(), ec);
        if (ec) return;
      }
      {
        std::lock_guard lk(mu_);
        tunnels_.push_back(target);
      }
      cv_.notify_all();
      relay(client, up);
      return;
    }

    // A plain request: "http://host[:port]/path" becomes "/path" to the server.
    std::string_view target = req.target();
    if (!target.starts_with("http://")) return answer(client, 400);
    const std::string absolute(target);
    std::string_view rest = target.substr(7);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!splitHostPort(authority, host, port)) {
      host = std::string(authority);
      port = "80";
    }
    if (!connectUpstream(up, host, port)) return answer(client, 502);
    {
      std::lock_guard lk(mu_);
      forwarded_.push_back(absolute);
    }
    req.target(path);
    req.erase(bhttp::field::proxy_authorization);
    req.erase(bhttp::field::proxy_connection);
    req.keep_alive(false);
    bhttp::write(up, req, ec);
    if (ec) return;
    beast::flat_buffer upBuf;
    bhttp::response_parser<bhttp::string_body> resParser;
    resParser.body_limit(boost::none);
    bhttp::read(up, upBuf, resParser, ec);
    if (ec) return answer(client, 502);
    auto res = resParser.release();
    res.keep_alive(false);
    res.prepare_payload();
    bhttp::write(client, res, ec);
  }

  // Copies bytes both ways until either side ends, then ends the other.
  void relay(tcp::socket& a, tcp::socket& b) {
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      std::array<char, 16384> chunk{};
      boost::system::error_code ec;
      for (;;) {
        size_t n = from.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        asio::write(to, asio::buffer(chunk.data(), n), ec);
        if (ec) break;
      }
      ::shutdown(from.native_handle(), SHUT_RDWR);
      ::shutdown(to.native_handle(), SHUT_RDWR);
    };
    std::thread back([&] { pump(b, a); });
    pump(a, b);
    back.join();
  }

  Options opts_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int refuse_ = 0;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::vector<std::string> tunnels_;
  std::vector<std::string> forwarded_;
  std::vector<int> refusals_;
  std::thread acceptThread_;
};

ConnectProxy::ConnectProxy(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
ConnectProxy::~ConnectProxy() = default;
void ConnectProxy::Stop() { impl_->stop(); }
uint16_t ConnectProxy::Port() const { return impl_->port(); }
std::string ConnectProxy::URL() const { return fmt::format("http://127.0.0.1:{}", Port()); }
std::string ConnectProxy::URL(const std::string& user, const std::string& password) const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", percentEncode(user), percentEncode(password), Port());
}
void ConnectProxy::RefuseTunnels(int status) { impl_->refuse(status); }
std::vector<std::string> ConnectProxy::Tunnels() const { return impl_->tunnels(); }
std::vector<std::string> ConnectProxy::Forwarded() const { return impl_->forwarded(); }
std::vector<int> ConnectProxy::Refusals() const { return impl_->refusals(); }
bool ConnectProxy::WaitForTunnels(size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitForTunnels(n, limit);
}

}  // namespace zenu::testing
