#include "testing/fakecloud/fake_cloud.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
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
using tcp = asio::ip::tcp;

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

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

Reply Reply::Redirect(int status, std::string location) {
  Reply r = Text(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

namespace {

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day.
struct SelfSigned {
  std::string certPEM;
  std::string keyPEM;
};

SelfSigned makeSelfSigned() {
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
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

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

bool matches(std::string_view pattern, std::string_view value) { return pattern == "*" || pattern == value; }

std::string okBody() { return "{\"success\":true}"; }

// "/client/jobs/<digits>[/status]": the id and the rest, when the path has that form.
std::optional<std::pair<int64_t, std::string>> jobPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/client/jobs/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  size_t digits = 0;
  int64_t id = 0;
  while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9' && digits < 18) {
    id = id * 10 + (path[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return std::pair{id, std::string(path.substr(digits))};
}

}  // namespace

class FakeCloud::Impl {
 public:
  explicit Impl(Options opts) : opts_(opts), acceptor_(io_) {
    if (opts_.tls) {
      SelfSigned cert = makeSelfSigned();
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

  ~Impl() {
    Stop();
    if (!caFile_.empty()) std::filesystem::remove(caFile_);
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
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

  void Script(std::string method, std::string path, Reply reply) {
    std::lock_guard lk(mu_);
    scripted_.push_back({std::move(method), std::move(path), std::move(reply)});
  }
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
  int64_t computerID = 1;
  std::string companyName = "Fake Print Co";
  bool forceUpdate = false;
  VersionInfo version;
  bool scaleListening = false;
  std::string token = "fake-ws-token";
  std::map<int64_t, FakeJob> jobs;
  std::vector<int64_t> pending;  // ids of jobs on the list, in the order added
  std::deque<std::pair<uint64_t, std::string>> commands;
  std::map<std::string, int64_t> printerIDs;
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

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (ec) continue;
      auto shared = std::make_shared<tcp::socket>(std::move(sock));
      open_.insert(shared->native_handle());
      uint64_t serial = ++connections_;
      tasks_.Go("fakecloud connection", [this, shared, serial] {
        serveConnection(*shared, serial);
        std::lock_guard lk2(mu_);
        open_.erase(shared->native_handle());
      });
    }
  }

  void serveConnection(tcp::socket& sock, uint64_t serial) {
    boost::system::error_code ec;
    if (!ssl_) {
      serveStream(sock, serial);
    } else {
      asio::ssl::stream<tcp::socket&> tls(sock, *ssl_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serveStream(tls, serial);
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  template <class Stream>
  void serveStream(Stream& s, uint64_t serial) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256u << 20);
      parser.header_limit(64u << 10);
      boost::system::error_code ec;
      bhttp::read(s, buf, parser, ec);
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
      cv_.notify_all();

      Reply reply = answer(rec);
      if (reply.delay.count() > 0) {
        std::unique_lock lk(mu_);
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
  std::set<int> open_;
  uint64_t connections_ = 0;
  std::vector<RecordedRequest> requests_;
  std::deque<Scripted> scripted_;
  std::vector<HandlerEntry> handlers_;
  TaskGroup tasks_;  // last: joined before the rest goes away
};

namespace {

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
  if (p.starts_with("/client/") && !apiKey.empty() && r.Header("Authorization") != apiKey) {
    return Reply::JSON(401, "{\"error\":\"unauthorized\"}");
  }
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

}  // namespace zenu::testing
