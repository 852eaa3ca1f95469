/*
 * An HTTP client over libcurl. Every Client copy shares one Transport, which holds the share
 * handle for DNS and TLS sessions and a pool of idle easy handles. Do takes a handle, configures
 * it from the Request and runs the transfer. During the transfer, writeBody collects or streams
 * the body under a size limit chosen from the status, and HandleGuard then returns the handle to
 * the pool. Transfer failures become RequestError values naming the method and the quoted URL, and
 * StatusOf reads a StatusError link from a chain.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/proxy_env.h"

namespace zenu::http {

Error NewStatusError(int status, std::string message, const Error& cause) {
  if (cause) return Error::MakeWrapping<StatusError>(std::move(message), cause, status);
  return Error::Make<StatusError>(std::move(message), status);
}

int StatusOf(const Error& err) {
  const StatusError* s = As<StatusError>(err);
  // 0 when no link in the chain is a StatusError, nil errors included.
  return s != nullptr ? s->status : 0;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

void globalInit() {
  static std::once_flag once;
  // curl_global_init must run once before other libcurl use and is not thread-safe; call_once
  // gives that guarantee across threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The method as an error's operation name: "Get", "Post", ...
std::string opName(std::string_view method) {
  std::string op = AsciiLower(method);
  // Lowercases the method, then capitalises the first letter: "POST" becomes "Post".
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

constexpr size_t kMaxIdleHandles = 16;

}  // namespace

// Owns the share handle (DNS cache, TLS sessions) and a pool of idle easy
// handles; each idle handle keeps its live connections, so a later request
// to the same server reuses one. Connections themselves are not shared across
// handles: libcurl does not support sharing a connection cache between threads.
class Transport {
 public:
  // The proxy exclusion list is read once here and handed to every request as NOPROXY.
  explicit Transport(std::string caFile) : caFile_(std::move(caFile)), noProxy_(proxy::ExclusionList()) {
    globalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Only DNS and TLS sessions are shared; the lock callbacks let handles on several threads use
    // them at once.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Transport() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  CURL* take() {
    {
      std::lock_guard lk(poolMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        // The reset clears every option the previous request set, so its headers, body or
        // credentials never carry over to the next request.
        curl_easy_reset(h);  // keeps the handle's live connections
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lk(poolMu_);
    // At most kMaxIdleHandles (16) handles stay pooled; extra handles are cleaned up, which closes
    // their connections.
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  CURLSH* share() const { return share_; }
  const std::string& caFile() const { return caFile_; }
  const std::string& noProxy() const { return noProxy_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // One mutex per kind of shared data, so DNS and TLS-session access do not block each other;
    // the access mode is ignored and every lock is exclusive.
    static_cast<Transport*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Transport*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
  std::mutex poolMu_;
  std::vector<CURL*> idle_;
  std::string caFile_;
  std::string noProxy_;
};

Client::Client(const Options& opts)
    : transport_(std::make_shared<Transport>(opts.caFile)), timeout_(opts.timeout) {}

// The copy shares the Transport, and with it the pool and caches; only the timeout differs.
Client Client::WithTimeout(Duration timeout) const { return Client(transport_, timeout); }

namespace {

struct Sink {
  CURL* handle = nullptr;
  const Request* req = nullptr;
  Response* resp = nullptr;
  std::optional<size_t> limit;  // chosen at the first body bytes, from the status
  bool streaming = false;       // a 2xx body going to req->bodySink
  size_t streamed = 0;
  Error sinkErr;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The limit is fixed at the first body bytes, once the status is known: maxBody for 2xx and
  // maxErrorBody otherwise; only a 2xx reply with a bodySink is streamed.
  if (!s->limit) {
    long status = 0;
    curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
    bool ok = status >= 200 && status < 300;
    s->limit = ok ? s->req->maxBody : s->req->maxErrorBody;
    s->streaming = ok && s->req->bodySink;
    if (!s->streaming) {
      // Room for the announced length up front: large job replies are tens of MB.
      curl_off_t announced = -1;
      curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0) s->resp->body.reserve(std::min(static_cast<size_t>(announced), *s->limit));
    }
  }
  const size_t held = s->streaming ? s->streamed : s->resp->body.size();
  // held only grows by take, which is at most room, so room never underflows. Example: with limit
  // 10 and 8 bytes held, 5 arriving bytes give take 2, truncated is set and the callback returns
  // 0.
  const size_t room = *s->limit - held;
  const bool over = len > room;
  const size_t take = over ? room : len;
  if (s->streaming) {
    if (take > 0) {
      // A sink error returns 0 so libcurl aborts; Do then reports the sink's error instead of the
      // write error.
      if (Error err = s->req->bodySink(std::string_view(data, take))) {
        s->sinkErr = std::move(err);
        return 0;
      }
    }
    s->streamed += take;
  } else {
    s->resp->body.append(data, take);
  }
  if (over) {
    s->resp->truncated = true;
    return 0;  // stops the transfer; the response stands as read
  }
  return len;
}

struct HandleGuard {
  Transport& t;
  CURL* h;
  curl_slist* headers = nullptr;
  ~HandleGuard() {
    if (headers != nullptr) curl_slist_free_all(headers);
    // A handle whose transfer was cut short may hold a half-read connection;
    // libcurl closes such connections itself, so the handle is reusable.
    t.give(h);
  }
};

}  // namespace

Result<Response> Client::Do(const Request& req) const {
  Transport& t = *transport_;
  CURL* h = t.take();
  std::string op = opName(req.method);
  if (h == nullptr) {
    return Fail(Error::Make<RequestError>(fmt::format("{} {}: out of memory", op, Quote(req.url)),
                                          static_cast<int>(CURLE_OUT_OF_MEMORY), false, false, 0));
  }
  // From here on, every return hands the handle back to the pool and frees the header list through
  // the guard's destructor.
  HandleGuard guard{t, h};
  Response resp;
  Sink sink{h, &req, &resp};
  // On failure, libcurl fills errbuf with a detailed message, which Do prefers over the generic
  // curl_easy_strerror text.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_SHARE, t.share());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // NOSIGNAL keeps libcurl from using signals for timeouts, which matters when several threads run
  // transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Credentials are not resent to a different host after a redirect.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // The system's certificate store, not a bundled file.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (!t.caFile().empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.caFile().c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, t.noProxy().c_str());
  // timeout_ covers the whole transfer, redirects included; anything under 1 ms truncates to 0,
  // which libcurl takes as no timeout.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger reads of big replies
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Only POSTFIELDS makes libcurl send a POST, so a POST without a body gets an empty one; a body
  // on any other method goes out under its custom verb.
  if (req.body || req.method == "POST") {
    // libcurl reads the body during the transfer: it must point into req.
    std::string_view body = req.body ? std::string_view(*req.body) : std::string_view("");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  if (req.basicAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.basicAuth->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.basicAuth->password.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  guard.headers = curl_slist_append(guard.headers, "Expect:");
  for (const auto& [name, value] : req.headers) {
    // "Name:" alone would remove a header; an empty value needs "Name;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    guard.headers = curl_slist_append(guard.headers, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, guard.headers);

  CURLcode rc = curl_easy_perform(h);
  if (sink.sinkErr) return Fail(sink.sinkErr);
  // A write error caused only by the size limit is not a failure; the truncated response is
  // returned as read.
  if (rc == CURLE_WRITE_ERROR && resp.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) status = 0;  // the failure was in following it
    return Fail(Error::Make<RequestError>(fmt::format("{} {}: {}", op, Quote(req.url), reason),
                                          static_cast<int>(rc), rc == CURLE_OPERATION_TIMEDOUT,
                                          rc == CURLE_URL_MALFORMAT, static_cast<int>(status)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Non-2xx statuses still come back as a Response, and callers judge resp.status themselves.
  resp.status = static_cast<int>(status);
  return resp;
}

std::string JoinURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out.append(base).append("/").append(path);
  return out;
}

}  // namespace zenu::http
