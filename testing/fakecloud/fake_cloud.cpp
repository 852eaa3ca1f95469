#include "testing/fakecloud/fake_cloud.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/task_group.h"

namespace zenu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Names are compared with EqualFold and the first matching header wins; the result is nullopt when
// the header is absent.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// Only the status and body are set; the content type and headers keep Reply's defaults.
Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain; charset=utf-8";
  return r;
}

// An empty text reply plus a Location header; the caller chooses the status, e.g. 302.
Reply Reply::Redirect(int status, std::string location) {
  Reply r = Text(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

namespace {

// A self-signed certificate for 127.0.0.1, localhost and the given names, valid for a day.
struct SelfSigned {
  std::string certPEM;
  std::string keyPEM;
};

SelfSigned makeSelfSigned(const std::vector<std::string>& names) {
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  for (const auto& n : names) altNames += ",DNS:" + n;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) throw std::runtime_error("fakecloud: key generation failed");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, altNames.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

  // Copies what the memory BIO holds into a string and frees the BIO.
  auto toString = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  SelfSigned out{toString(cb), toString(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// "*" as a scripted or handler method matches any request method.
bool matches(std::string_view pattern, std::string_view value) { return pattern == "*" || pattern == value; }

std::string okBody() { return "{\"success\":true}"; }

// "/client/jobs/<digits>[/status]": the id and the rest, when the path has that form.
std::optional<std::pair<int64_t, std::string>> jobPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/client/jobs/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  size_t digits = 0;
  int64_t id = 0;
  // At most 18 digits are read, so id * 10 cannot overflow int64; a longer run leaves its later
  // digits in the rest. "/client/jobs/42/status" gives {42, "/status"}; "/client/jobs/x" gives
  // nullopt.
  while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9' && digits < 18) {
    id = id * 10 + (path[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return std::pair{id, std::string(path.substr(digits))};
}

// The value of key in a raw query ("a=1&b=2"), percent- and plus-decoded.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  // Pairs are scanned in order and the first with this key wins; a pair without '=' yields an
  // empty value. For query "a=1&token=x%2By+z" and key "token" the result is "x+y z". A '%' not
  // followed by two hex digits is kept as it is.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

// One open cloud WebSocket, driven on its connection's own I/O context; the
// test's calls are posted there.
class WSSession {
 public:
  // The test's view of one open session; each call is posted to the session's context and returns
  // at once.
  virtual ~WSSession() = default;
  virtual void push(std::string text) = 0;
  virtual void closeWith(uint16_t code) = 0;
  virtual void closeAndReset(uint16_t code) = 0;
  virtual void abort() = 0;
};

}  // namespace

class FakeCloud::Impl {
 public:
  // Binding port 0 lets the system choose the port, which is read back before the accept task
  // starts, so URL and Port are valid once construction ends. With TLS the certificate is also
  // written to a temporary file that clients can trust.
  explicit Impl(Options opts) : opts_(opts), acceptor_(io_) {
    if (opts_.tls) {
      SelfSigned cert = makeSelfSigned(opts_.certNames);
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(asio::buffer(cert.certPEM));
      ssl_->use_private_key(asio::buffer(cert.keyPEM), asio::ssl::context::pem);
      std::string tmpl = (std::filesystem::temp_directory_path() / "zenu-fakecloud-XXXXXX").string();
      int fd = ::mkstemp(tmpl.data());
      if (fd < 0) throw std::runtime_error("fakecloud: cannot make the certificate file");
      ::close(fd);
      caFile_ = tmpl;
      if (Error e = fs::WriteFile(caFile_, cert.certPEM, 0600)) throw std::runtime_error(e.String());
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    tasks_.Go("fakecloud accept", [this] { acceptLoop(); });
  }

  // Stop has to come first: the tasks use the acceptor and the certificate context, and the CA
  // file is removed only after them.
  ~Impl() {
    Stop();
    if (!caFile_.empty()) std::filesystem::remove(caFile_);
  }

  // Calls after the first return at once. Shutting down the open sockets fails the blocking reads
  // in serveStream, aborting releases sessions, and notify_all cuts short reply delays and stalled
  // pings. The blocking accept notices stopping_ only when a connection arrives, hence the
  // connection of its own; Wait joins every task before the acceptor closes.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      for (WSSession* ws : wsOpen) ws->abort();
    }
    cv_.notify_all();
    // Wake the blocking accept with a connection of our own.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (const std::exception&) {
    }
    tasks_.Wait();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  std::string URL() const { return fmt::format("{}://127.0.0.1:{}", opts_.tls ? "https" : "http", port_); }
  uint16_t Port() const { return port_; }
  std::string CAFile() const { return caFile_; }

  // One-shot replies, used in the order added; each one answers the first request that matches it
  // and is then removed.
  void Script(std::string method, std::string path, Reply reply) {
    std::lock_guard lk(mu_);
    scripted_.push_back({std::move(method), std::move(path), std::move(reply)});
  }
  // An entry with the same method and path, compared as plain strings, is replaced rather than
  // added.
  void Handle(std::string method, std::string path, Handler h) {
    std::lock_guard lk(mu_);
    for (auto& e : handlers_) {
      if (e.method == method && e.path == path) {
        e.handler = std::move(h);
        return;
      }
    }
    handlers_.push_back({std::move(method), std::move(path), std::move(h)});
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view path) const {
    std::lock_guard lk(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      if (matches(method, r.method) && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Counts every request recorded since the last ClearRequests, of any method or path.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
  }
  void ClearRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }

  // State of the built-in endpoints, under mu_.
  std::string apiKey;
  // Answered by POST /client/init as computerId.
  int64_t computerID = 1;
  std::string companyName = "Fake Print Co";
  bool forceUpdate = false;
  VersionInfo version;
  bool scaleListening = false;
  std::string token = "fake-ws-token";
  std::map<int64_t, FakeJob> jobs;
  // Kept in step with jobs by AddJob and RemoveJob, so every id listed here has an entry in jobs.
  std::vector<int64_t> pending;  // ids of jobs on the list, in the order added
  // Each command is handed out once, by /client/init or /client/commands, whichever comes first.
  std::deque<std::pair<uint64_t, std::string>> commands;
  std::map<std::string, int64_t> printerIDs;
  // Printer ids are given out from here upward, one per new printer name.
  int64_t nextPrinterID = 101;
  mutable std::mutex mu_;

 private:
  struct Scripted {
    std::string method, path;
    Reply reply;
  };
  struct HandlerEntry {
    std::string method, path;
    Handler handler;
  };

  // Each socket is created on a fresh context, so that a later WebSocket session can run that
  // context alone on its connection's task. The connection Stop makes to wake the accept is
  // dropped here when stopping_ is seen. Descriptors go into open_ so that Stop can shut them
  // down; serial numbers start at 1.
  void acceptLoop() {
    for (;;) {
      // Each connection has an I/O context of its own, which a WebSocket
      // session runs on its connection's task.
      auto cio = std::make_shared<asio::io_context>();
      auto shared = std::make_shared<tcp::socket>(*cio);
      boost::system::error_code ec;
      acceptor_.accept(*shared, ec);
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (ec) continue;
      open_.insert(shared->native_handle());
      uint64_t serial = ++connections_;
      // The task captures the shared context and socket, which keeps them alive after this loop
      // iteration moves on.
      tasks_.Go("fakecloud connection", [this, cio, shared, serial] {
        serveConnection(*shared, serial, *cio);
        std::lock_guard lk2(mu_);
        open_.erase(shared->native_handle());
      });
    }
  }

  // A failed TLS handshake ends the connection before any request is read or recorded.
  void serveConnection(tcp::socket& sock, uint64_t serial, asio::io_context& cio) {
    boost::system::error_code ec;
    if (!ssl_) {
      serveStream(sock, serial, cio);
    } else {
      asio::ssl::stream<tcp::socket&> tls(sock, *ssl_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serveStream(tls, serial, cio);
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

 public:
  // ---- The cloud WebSocket, under mu_.
  int wsRefuse = 0;
  // While set, the next ping a session receives blocks its connection until Stop or abort.
  bool wsStall = false;
  size_t wsPings = 0;
  // Sessions are registered only after their handshake succeeds and are removed before they are
  // destroyed, so the pointers here stay valid under mu_.
  std::vector<WSSession*> wsOpen;

  // fn runs under mu_, which works because session methods only post work and take no lock.
  void forEachWS(const std::function<void(WSSession&)>& fn) {
    std::lock_guard lk(mu_);
    for (WSSession* s : wsOpen) fn(*s);
  }
  template <class Pred>
  bool waitWS(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, pred);
  }
  // Notifying also wakes waitWS callers waiting on the stall.
  void setStall() {
    {
      std::lock_guard lk(mu_);
      wsStall = true;
    }
    cv_.notify_all();
  }

 private:
  template <class Stream>
  class wsSession final : public WSSession {
   public:
    wsSession(Impl& owner, Stream& s, asio::io_context& io) : owner_(owner), io_(io), ws_(s) {}

    // The control callback runs on this connection's own task inside io_.run, so blocking there
    // stops both the pong and every further read. It is released when Stop sets stopping_ or abort
    // sets aborted_ and notifies. io_.run returns once drop has failed the pending read and no
    // work remains; the session is then unregistered.
    void run(const bhttp::request<bhttp::string_body>& req) {
      boost::system::error_code ec;
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::ping) return;
        std::unique_lock lk(owner_.mu_);
        ++owner_.wsPings;
        owner_.cv_.notify_all();
        // A stalled peer stops here: no pong, nothing read, until the end.
        owner_.cv_.wait(lk, [&] { return !owner_.wsStall || owner_.stopping_ || aborted_; });
      });
      ws_.accept(req, ec);
      if (ec) return;
      {
        std::lock_guard lk(owner_.mu_);
        if (owner_.stopping_) return;
        owner_.wsOpen.push_back(this);
      }
      owner_.cv_.notify_all();
      readNext();
      io_.run();
      {
        std::lock_guard lk(owner_.mu_);
        std::erase(owner_.wsOpen, this);
      }
      owner_.cv_.notify_all();
    }

    // Beast allows one async_write at a time, so the queue starts writing only when this text is
    // its sole entry; writeNext goes on through the rest.
    void push(std::string text) override {
      asio::post(io_, [this, text = std::move(text)]() mutable {
        out_.push_back(std::move(text));
        if (out_.size() == 1 && !closing_) writeNext();
      });
    }
    // Only the first close on a session acts; once the close handshake finishes, drop fails the
    // pending read, which ends run.
    void closeWith(uint16_t code) override {
      asio::post(io_, [this, code] {
        if (closing_) return;
        closing_ = true;
        ws_.async_close(websocket::close_reason(code), [this](boost::system::error_code) { drop(); });
      });
    }
    // The close frame as a server writes it (unmasked), then a reset at once:
    // no wait for the client's close reply, no orderly end of the TCP stream.
    void closeAndReset(uint16_t code) override {
      asio::post(io_, [this, code] {
        if (closing_) return;
        closing_ = true;
        // 0x88 is a final frame with the close opcode and 0x02 a two-byte unmasked payload, then
        // the code in big-endian order: 1001 gives 0x03, 0xE9.
        rawClose_ = {0x88, 0x02, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
        boost::system::error_code nodelay;
        // No delay, so the four bytes leave at once instead of waiting to be combined with more
        // data.
        beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), nodelay);
        asio::async_write(ws_.next_layer(), asio::buffer(rawClose_), [this](boost::system::error_code, size_t) {
          auto& sock = beast::get_lowest_layer(ws_);
          // A reset discards what the peer has not acknowledged yet: the
          // close frame must have reached it first.
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          int unacked = 0;
          // Polls every millisecond for at most 10 s; the loop also stops if ioctl fails. Linger
          // with a zero timeout then makes the close send a reset rather than an orderly end.
          while (::ioctl(sock.native_handle(), SIOCOUTQ, &unacked) == 0 && unacked > 0 &&
                 std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          boost::system::error_code ec;
          sock.set_option(asio::socket_base::linger(true, 0), ec);
          // Forgotten before it is closed, so a stop never shuts a reused descriptor.
          {
            std::lock_guard lk(owner_.mu_);
            owner_.open_.erase(sock.native_handle());
          }
          sock.close(ec);
        });
      });
    }
    // Called under the owner's lock.
    void abort() override {
      // aborted_ is set under the owner's lock so that a ping callback blocked in a stall sees it
      // when Stop notifies.
      aborted_ = true;
      asio::post(io_, [this] { drop(); });
    }

   private:
    // Incoming messages are discarded; any read error drops the connection, which ends io_.run.
    void readNext() {
      ws_.async_read(buf_, [this](boost::system::error_code ec, size_t) {
        if (ec) return drop();
        buf_.consume(buf_.size());
        readNext();
      });
    }
    // The front entry is popped only in the handler because the buffer has to stay valid until the
    // write completes.
    void writeNext() {
      ws_.text(true);
      ws_.async_write(asio::buffer(out_.front()), [this](boost::system::error_code ec, size_t) {
        out_.pop_front();
        if (ec) return drop();
        if (!out_.empty() && !closing_) writeNext();
      });
    }
    // Shutdown and cancel make every pending operation complete with an error, so no further work
    // is queued.
    void drop() {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).cancel(ec);
    }

    Impl& owner_;
    asio::io_context& io_;
    websocket::stream<Stream&> ws_;
    beast::flat_buffer buf_;
    std::deque<std::string> out_;
    std::array<uint8_t, 4> rawClose_{};
    bool closing_ = false;
    bool aborted_ = false;  // under the owner's lock
  };

  template <class Stream>
  void serveWS(Stream& s, const bhttp::request<bhttp::string_body>& req, const RecordedRequest& rec,
               asio::io_context& cio) {
    int refuse = 0;
    {
      std::lock_guard lk(mu_);
      // A missing token yields nullopt, which never equals the token, so the answer is 401.
      refuse = wsRefuse != 0 ? wsRefuse : (queryValue(rec.query, "token") == token ? 0 : 401);
    }
    if (refuse != 0) {
      (void)writeReply(s, Reply::JSON(refuse, "{\"error\":\"websocket refused\"}"), false);
      return;
    }
    // The session lives on this task's stack; run returns only after its context has stopped.
    wsSession<Stream> session(*this, s, cio);
    session.run(req);
  }

  template <class Stream>
  void serveStream(Stream& s, uint64_t serial, asio::io_context& cio) {
    // The buffer persists across requests so that bytes already read beyond one request stay for
    // the next. Bodies are limited to 256 MiB and headers to 64 KiB.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256u << 20);
      parser.header_limit(64u << 10);
      boost::system::error_code ec;
      bhttp::read(s, buf, parser, ec);
      // Covers a client closing the connection and Stop shutting the socket.
      if (ec) return;
      const auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      size_t q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = msg.body();
      rec.connection = serial;
      bool keepAlive = msg.keep_alive();
      {
        std::lock_guard lk(mu_);
        requests_.push_back(rec);
      }
      // Recorded before it is answered, so WaitForRequests can return while the reply is still
      // pending or delayed.
      cv_.notify_all();

      // An upgrade hands the connection to the WebSocket session for good; the HTTP loop does not
      // resume.
      if (rec.path == "/client/ws" && websocket::is_upgrade(msg)) {
        serveWS(s, msg, rec, cio);
        return;
      }
      Reply reply = answer(rec);
      if (reply.delay.count() > 0) {
        std::unique_lock lk(mu_);
        // Stop cuts the delay short, and the connection then ends without a reply.
        if (cv_.wait_for(lk, reply.delay, [&] { return stopping_; })) return;
      }
      if (!writeReply(s, reply, keepAlive) || !keepAlive) return;
    }
  }

  template <class Stream>
  bool writeReply(Stream& s, const Reply& reply, bool keepAlive) {
    boost::system::error_code ec;
    auto setHeaders = [&](auto& res) {
      res.set(bhttp::field::server, "fakecloud");
      if (!reply.contentType.empty()) res.set(bhttp::field::content_type, reply.contentType);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.keep_alive(keepAlive);
    };
    if (!reply.streamBytes) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
      setHeaders(res);
      res.body() = reply.body;
      res.prepare_payload();
      bhttp::write(s, res, ec);
      return !ec;
    }
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(reply.status), 11};
    setHeaders(res);
    res.content_length(*reply.streamBytes);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    bhttp::write_header(s, sr, ec);
    if (ec) return false;
    std::string chunk(size_t{1} << 16, reply.fill);
    for (uint64_t left = *reply.streamBytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      asio::write(s, asio::buffer(chunk.data(), n), ec);
      if (ec) return false;
      left -= n;
    }
    return true;
  }

  // Scripted replies come first and are used up. Among handlers the last match in the list wins,
  // since the loop keeps overwriting. The handler runs outside mu_, so it may call back into the
  // cloud; builtIn takes mu_ itself.
  Reply answer(const RecordedRequest& r) {
    Handler handler;
    {
      std::lock_guard lk(mu_);
      for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
        if (matches(it->method, r.method) && it->path == r.path) {
          Reply reply = std::move(it->reply);
          scripted_.erase(it);
          return reply;
        }
      }
      for (const auto& h : handlers_) {
        if (matches(h.method, r.method) && h.path == r.path) handler = h.handler;
      }
    }
    if (handler) return handler(r);
    return builtIn(r);
  }

  Reply builtIn(const RecordedRequest& r);

  Options opts_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::string caFile_;
  uint16_t port_ = 0;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  // Native descriptors of the connections still being served, shut down by Stop.
  std::set<int> open_;
  uint64_t connections_ = 0;
  std::vector<RecordedRequest> requests_;
  std::deque<Scripted> scripted_;
  std::vector<HandlerEntry> handlers_;
  TaskGroup tasks_;  // last: joined before the rest goes away
};

namespace {

// Job lists send an empty content, and only a single job's GET sends the real one; authentication
// appears only when set.
void writeJob(json::Writer& w, const FakeJob& j, bool withContent) {
  w.BeginObject();
  w.Field("id", static_cast<long long>(j.id));
  w.Field("title", j.title);
  w.Field("printerName", j.printerName);
  w.Field("contentType", j.contentType);
  w.Field("content", withContent ? j.content : std::string());
  if (!j.authentication.empty()) w.Field("authentication", j.authentication);
  w.EndObject();
}

}  // namespace

// The whole reply is built under mu_. /client/version comes before the key check, so it answers
// without a key.
Reply FakeCloud::Impl::builtIn(const RecordedRequest& r) {
  const std::string& p = r.path;
  std::lock_guard lk(mu_);
  if (r.method == "GET" && p == "/client/version") {
    json::Writer v;
    v.BeginObject();
    v.Field("version", version.Version);
    v.Field("mac_url", version.MacURL);
    v.Field("win_url", version.WindowsURL);
    v.EndObject();
    return Reply::JSON(200, v.str());
  }
  // Once a key is set, every /client/ path needs an Authorization header equal to the bare key; a
  // missing header is nullopt and so unequal.
  if (p.starts_with("/client/") && !apiKey.empty() && r.Header("Authorization") != apiKey) {
    return Reply::JSON(401, "{\"error\":\"unauthorized\"}");
  }
  // Drains the queue as it writes it, so the next init or commands poll gets only newer commands.
  auto takeCommands = [&](json::Writer& w) {
    w.BeginArray();
    for (const auto& [id, command] : commands) {
      w.BeginObject().Field("id", static_cast<unsigned long long>(id)).Field("command", command).EndObject();
    }
    w.EndArray();
    commands.clear();
  };
  json::Writer w;
  if (r.method == "POST" && p == "/client/init") {
    w.BeginObject();
    w.Field("status", "ok");
    w.Field("computerId", static_cast<long long>(computerID));
    w.Field("companyName", companyName);
    w.Field("forceUpdate", forceUpdate);
    w.Field("latestVersion", "3.3.0");
    w.Field("scaleListening", scaleListening);
    w.Key("commands");
    takeCommands(w);
    w.Key("printerIds").BeginObject();
    for (const auto& [name, id] : printerIDs) w.Field(name, static_cast<long long>(id));
    w.EndObject();
    w.EndObject();
    return Reply::JSON(200, w.str());
  }
  if (r.method == "GET" && p == "/client/jobs") {
    w.BeginArray();
    for (int64_t id : pending) writeJob(w, jobs.at(id), false);
    w.EndArray();
    return Reply::JSON(200, w.str());
  }
  // An unknown id is 404 for any method. A known id with another method or rest falls through to
  // the text 404 at the end.
  if (auto jp = jobPath(p)) {
    auto it = jobs.find(jp->first);
    if (it == jobs.end()) return Reply::JSON(404, "{\"error\":\"job not found\"}");
    if (r.method == "GET" && jp->second.empty()) {
      writeJob(w, it->second, true);
      return Reply::JSON(200, w.str());
    }
    if (r.method == "POST" && jp->second == "/status") {
      auto v = json::Parse(r.body);
      std::string status;
      if (v && v->is_object()) (void)json::Field(*v, "status", status);
      // Only these final statuses take the job off the pending list; it stays in jobs, so GET of
      // that id still works.
      if (status == "done" || status == "error" || status == "uncertain") std::erase(pending, jp->first);
      return Reply::JSON(200, okBody());
    }
  }
  if (r.method == "GET" && p == "/client/commands") {
    w.BeginObject().Key("commands");
    takeCommands(w);
    w.EndObject();
    return Reply::JSON(200, w.str());
  }
  if (r.method == "POST" && p == "/client/heartbeat/heavy") {
    w.BeginObject().Field("scaleListening", scaleListening).EndObject();
    return Reply::JSON(200, w.str());
  }
  // Names keep the id they first received and are never removed. A first sync of A and B gives
  // A=101 and B=102; a later sync of B and C adds C=103, and the reply lists all three.
  if (r.method == "POST" && p == "/client/printers/sync") {
    auto v = json::Parse(r.body);
    if (v && v->is_object() && v->contains("printers") && (*v)["printers"].is_array()) {
      for (const auto& pr : (*v)["printers"]) {
        std::string name;
        if (pr.is_object()) (void)json::Field(pr, "name", name);
        if (!name.empty() && !printerIDs.contains(name)) printerIDs[name] = nextPrinterID++;
      }
    }
    w.BeginObject().Key("printerIds").BeginObject();
    for (const auto& [name, id] : printerIDs) w.Field(name, static_cast<long long>(id));
    w.EndObject().EndObject();
    return Reply::JSON(200, w.str());
  }
  if (r.method == "POST" && p == "/client/ws-token") {
    w.BeginObject().Field("token", token).EndObject();
    return Reply::JSON(200, w.str());
  }
  // Acknowledged without looking at the body.
  if (r.method == "POST" && (p == "/client/heartbeat/light" || p == "/client/command-result" ||
                             p == "/client/scale-event" || p == "/client/scale-weight" || p == "/client/log")) {
    return Reply::JSON(200, okBody());
  }
  return Reply::Text(404, "404 page not found\n");
}

FakeCloud::FakeCloud(Options opts) : impl_(std::make_unique<Impl>(opts)) {}
FakeCloud::~FakeCloud() = default;
void FakeCloud::Stop() { impl_->Stop(); }
std::string FakeCloud::URL() const { return impl_->URL(); }
uint16_t FakeCloud::Port() const { return impl_->Port(); }
std::string FakeCloud::CAFile() const { return impl_->CAFile(); }

void FakeCloud::Script(std::string method, std::string path, Reply reply) {
  impl_->Script(std::move(method), std::move(path), std::move(reply));
}
void FakeCloud::Handle(std::string method, std::string path, Handler handler) {
  impl_->Handle(std::move(method), std::move(path), std::move(handler));
}
// Unlike Script, the reply is copied out on every matching request, because it is registered as a
// handler.
void FakeCloud::Always(std::string method, std::string path, Reply reply) {
  impl_->Handle(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakeCloud::Requests() const { return impl_->Requests(); }
std::vector<RecordedRequest> FakeCloud::RequestsTo(std::string_view method, std::string_view path) const {
  return impl_->RequestsTo(method, path);
}
bool FakeCloud::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  return impl_->WaitForRequests(n, limit);
}
void FakeCloud::ClearRequests() { impl_->ClearRequests(); }

void FakeCloud::SetAPIKey(std::string key) {
  std::lock_guard lk(impl_->mu_);
  impl_->apiKey = std::move(key);
}
void FakeCloud::SetComputerID(int64_t id) {
  std::lock_guard lk(impl_->mu_);
  impl_->computerID = id;
}
void FakeCloud::SetCompanyName(std::string name) {
  std::lock_guard lk(impl_->mu_);
  impl_->companyName = std::move(name);
}
void FakeCloud::SetForceUpdate(bool force) {
  std::lock_guard lk(impl_->mu_);
  impl_->forceUpdate = force;
}
void FakeCloud::SetVersion(VersionInfo info) {
  std::lock_guard lk(impl_->mu_);
  impl_->version = std::move(info);
}
void FakeCloud::SetScaleListening(bool listening) {
  std::lock_guard lk(impl_->mu_);
  impl_->scaleListening = listening;
}
void FakeCloud::SetToken(std::string token) {
  std::lock_guard lk(impl_->mu_);
  impl_->token = std::move(token);
}
// Adding an id that already exists replaces the job but keeps its original place in the pending
// list.
void FakeCloud::AddJob(FakeJob job) {
  std::lock_guard lk(impl_->mu_);
  int64_t id = job.id;
  if (std::find(impl_->pending.begin(), impl_->pending.end(), id) == impl_->pending.end()) {
    impl_->pending.push_back(id);
  }
  impl_->jobs[id] = std::move(job);
}
void FakeCloud::RemoveJob(int64_t id) {
  std::lock_guard lk(impl_->mu_);
  impl_->jobs.erase(id);
  std::erase(impl_->pending, id);
}
std::vector<int64_t> FakeCloud::PendingJobs() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->pending;
}
void FakeCloud::AddCommand(uint64_t id, std::string command) {
  std::lock_guard lk(impl_->mu_);
  impl_->commands.emplace_back(id, std::move(command));
}
std::map<std::string, int64_t> FakeCloud::PrinterIDs() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->printerIDs;
}

void FakeCloud::RefuseWS(int status) {
  std::lock_guard lk(impl_->mu_);
  impl_->wsRefuse = status;
}
// True when at least one session was open at the call; delivery happens later, on each session's
// own context.
bool FakeCloud::PushWS(const std::string& text) {
  bool any = false;
  impl_->forEachWS([&](WSSession& s) {
    s.push(text);
    any = true;
  });
  return any;
}
void FakeCloud::CloseWS(uint16_t code) {
  impl_->forEachWS([&](WSSession& s) { s.closeWith(code); });
}
void FakeCloud::CloseWSAndReset(uint16_t code) {
  impl_->forEachWS([&](WSSession& s) { s.closeAndReset(code); });
}
void FakeCloud::StallWS() { impl_->setStall(); }
size_t FakeCloud::OpenWS() const {
  std::lock_guard lk(impl_->mu_);
  return impl_->wsOpen.size();
}
// Waits for exactly n open sessions, so it also serves to wait for sessions to close.
bool FakeCloud::WaitForOpenWS(size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitWS(limit, [&] { return impl_->wsOpen.size() == n; });
}
// Counts pings since construction; the counter is never reset.
bool FakeCloud::WaitForWSPings(size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitWS(limit, [&] { return impl_->wsPings >= n; });
}

}  // namespace zenu::testing
