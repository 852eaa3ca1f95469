#include "agent/errreport/errreport.h"

#include <random>

#include "base/format.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/timefmt.h"

namespace zenu::errreport {

Result<DSN> ParseDSN(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("invalid DSN: {}", why)); };
  DSN d;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  d.scheme = AsciiLower(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return bad("scheme must be http or https");
  std::string_view rest = text.substr(sep + 3);
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return bad("no public key");
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  size_t colon = user.find(':');
  d.publicKey = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secretKey = std::string(user.substr(colon + 1));
  if (d.publicKey.empty()) return bad("empty public key");
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no project id");
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return bad("empty host");
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  d.projectID = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last + 1));
  if (d.projectID.empty()) return bad("no project id");
  for (char c : d.projectID) {
    if (c < '0' || c > '9') return bad("project id must be a number");
  }
  return d;
}

std::string DSN::EnvelopeURL() const {
  return fmt::format("{}://{}{}api/{}/envelope/", scheme, host, path, projectID);
}

std::string DSN::AuthHeader() const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client=zenuprint/{}, sentry_key={}", ZENU_VERSION,
                              publicKey);
  if (!secretKey.empty()) h += ", sentry_secret=" + secretKey;
  return h;
}

namespace {

std::string stamp(SysTime t) { return FormatRFC3339Nano(ToCivil(t, 0)); }

void writeRequest(json::Writer& w, const RequestInfo& req) {
  w.Key("request").BeginObject();
  w.Key("headers").BeginObject();
  // Keys in alphabetical order; credentials stay out of reports.
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, "Cookie") || EqualFold(k, "Authorization")) continue;
    hs.emplace_back(k, v);
  }
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : hs) w.Field(k, v);
  w.EndObject();
  w.Field("method", req.method).Field("url", req.url);
  w.EndObject();
}

// One item per envelope: the header line, the item header, the payload.
std::string envelope(std::string_view eventID, std::string_view type, SysTime now, const std::string& payload) {
  json::Writer h;
  h.BeginObject().Field("event_id", eventID).Field("sent_at", stamp(now)).EndObject();
  json::Writer item;
  item.BeginObject().Field("length", static_cast<uint64_t>(payload.size())).Field("type", type).EndObject();
  return h.str() + "\n" + item.str() + "\n" + payload + "\n";
}

std::mutex currentMu;
std::shared_ptr<Client> current;

thread_local const net::Request* scopeRequest = nullptr;
thread_local Scope* scopeOfRequest = nullptr;

}  // namespace

Result<std::unique_ptr<Client>> Client::New(Options opts) {
  auto dsn = ParseDSN(opts.dsn);
  if (!dsn) return Fail(dsn.error());
  return std::unique_ptr<Client>(new Client(std::move(opts), std::move(*dsn)));
}

Client::Client(Options opts, DSN dsn)
    : opts_(std::move(opts)),
      dsn_(std::move(dsn)),
      clock_(opts_.clock != nullptr ? opts_.clock : &Clock::Real()),
      http_(http::Client::Options{opts_.sendTimeout, opts_.caFile}),
      idState_(std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32)) {
  if (!opts_.random) {
    opts_.random = [this] { return static_cast<double>(std::stoull(newID(7), nullptr, 16) >> 3) / double(1ull << 53); };
  }
  sender_ = std::thread([this] { sendLoop(); });
}

Client::~Client() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  sender_.join();
}

std::string Client::newID(size_t bytes) {
  std::string out;
  std::lock_guard lk(idMu_);
  while (out.size() < bytes * 2) {
    // splitmix64
    uint64_t z = (idState_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    out += fmt::format("{:016x}", z);
  }
  out.resize(bytes * 2);
  return out;
}

std::string Client::capture(std::string_view level, std::string_view message,
                            const std::pair<std::string_view, std::string_view>* exception,
                            std::string_view mechanism, const RequestInfo* req) {
  std::string id = newID(16);
  SysTime now = clock_->Now();
  json::Writer w;
  w.BeginObject().Field("event_id", id);
  if (exception != nullptr) {
    w.Key("exception").BeginObject().Key("values").BeginArray().BeginObject();
    w.Key("mechanism").BeginObject().Field("handled", mechanism.empty()).Field("type", mechanism.empty() ? "generic" : mechanism).EndObject();
    w.Field("type", exception->first).Field("value", exception->second);
    w.EndObject().EndArray().EndObject();
  }
  w.Field("level", level);
  if (exception == nullptr) w.Key("message").BeginObject().Field("formatted", message).EndObject();
  w.Field("platform", "native").Field("release", opts_.release);
  if (req != nullptr) writeRequest(w, *req);
  w.Key("sdk").BeginObject().Field("name", "zenuprint").Field("version", ZENU_VERSION).EndObject();
  w.Field("timestamp", stamp(now));
  w.EndObject();
  if (!enqueue(envelope(id, "event", now, w.str()))) return "";
  return id;
}

std::string Client::CaptureMessage(std::string_view message, const RequestInfo* req) {
  return capture("info", message, nullptr, "", req);
}

std::string Client::CaptureError(const Error& err, const RequestInfo* req) {
  std::string text = err.String();
  std::pair<std::string_view, std::string_view> ex{"error", text};
  return capture("error", text, &ex, "", req);
}

std::string Client::CapturePanic(std::string_view what, const RequestInfo* req) {
  std::pair<std::string_view, std::string_view> ex{"panic", what};
  return capture("fatal", what, &ex, req != nullptr ? "http" : "panic", req);
}

bool Client::CaptureTransaction(const RequestInfo& req, std::string_view name, int status, SysTime start,
                                SysTime end) {
  if (!opts_.enableTracing || !(opts_.random() < opts_.tracesSampleRate)) return false;
  std::string id = newID(16);
  json::Writer w;
  w.BeginObject();
  w.Key("contexts").BeginObject().Key("trace").BeginObject();
  w.Key("data").BeginObject().Field("http.response.status_code", status).EndObject();
  w.Field("op", "http.server").Field("span_id", newID(8));
  w.Field("status", status < 400 ? "ok" : status < 500 ? "invalid_argument" : "internal_error");
  w.Field("trace_id", newID(16)).EndObject().EndObject();
  w.Field("event_id", id).Field("platform", "native").Field("release", opts_.release);
  writeRequest(w, req);
  w.Field("start_timestamp", stamp(start)).Field("timestamp", stamp(end));
  w.Field("transaction", name).Field("type", "transaction");
  w.EndObject();
  return enqueue(envelope(id, "transaction", clock_->Now(), w.str()));
}

bool Client::enqueue(std::string env) {
  std::lock_guard lk(mu_);
  if (stopping_ || queue_.size() >= opts_.queueSize) {
    dropped_++;
    return false;
  }
  queue_.push_back(std::move(env));
  cv_.notify_all();
  return true;
}

void Client::sendLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string env = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lk.unlock();
    http::Request req;
    req.method = "POST";
    req.url = dsn_.EnvelopeURL();
    req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", dsn_.AuthHeader()}};
    req.body = std::move(env);
    req.maxBody = 4096;
    (void)http_.Do(req);  // a report that cannot be delivered is dropped
    lk.lock();
    sending_ = false;
    cv_.notify_all();
  }
}

bool Client::Flush(Duration limit) {
  auto expired = std::make_shared<bool>(false);
  auto timer = clock_->AfterFunc(limit, [this, expired] {
    std::lock_guard lk(mu_);
    *expired = true;
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (queue_.empty() && !sending_) || *expired || stopping_; });
  bool done = queue_.empty() && !sending_;
  lk.unlock();
  timer->Stop();
  return done;
}

Error Init(Options opts) {
  auto c = Client::New(std::move(opts));
  if (!c) return c.error();
  SetCurrent(std::shared_ptr<Client>(std::move(*c)));
  return {};
}

Client* Current() {
  std::lock_guard lk(currentMu);
  return current.get();
}

void SetCurrent(std::shared_ptr<Client> c) {
  std::shared_ptr<Client> old;
  {
    std::lock_guard lk(currentMu);
    old = std::exchange(current, std::move(c));
  }
}

Scope* FromRequest(const net::Request& r) { return scopeRequest == &r ? scopeOfRequest : nullptr; }

net::HttpHandler Middleware(net::HttpHandler next, MiddlewareOptions opts, std::function<Client*()> client) {
  return [next = std::move(next), opts, client = std::move(client)](const net::Request& r) -> net::Response {
    Client* c = client ? client() : nullptr;
    if (c == nullptr) return next(r);
    RequestInfo info{r.method, "http://" + std::string(r.Header("Host").value_or("")) + r.target, r.headers};
    Scope scope(c, info);
    SysTime start = c->clock().Now();
    const net::Request* prevReq = std::exchange(scopeRequest, &r);
    Scope* prevScope = std::exchange(scopeOfRequest, &scope);
    struct Restore {
      const net::Request* req;
      Scope* scope;
      ~Restore() {
        scopeRequest = req;
        scopeOfRequest = scope;
      }
    } restore{prevReq, prevScope};
    net::Response resp;
    try {
      resp = next(r);
    } catch (const std::exception& e) {
      c->CapturePanic(e.what(), &info);
      if (opts.waitForDelivery) c->Flush(opts.timeout);
      c->CaptureTransaction(info, r.method + " " + r.path, 500, start, c->clock().Now());
      if (opts.repanic) throw;
      return net::Response{500, "text/plain; charset=utf-8", "Internal Server Error\n", {}};
    }
    catch (...) {
      c->CapturePanic("unknown exception", &info);
      if (opts.waitForDelivery) c->Flush(opts.timeout);
      c->CaptureTransaction(info, r.method + " " + r.path, 500, start, c->clock().Now());
      if (opts.repanic) throw;
      return net::Response{500, "text/plain; charset=utf-8", "Internal Server Error\n", {}};
    }
    c->CaptureTransaction(info, r.method + " " + r.path, resp.status, start, c->clock().Now());
    return resp;
  };
}

}  // namespace zenu::errreport
