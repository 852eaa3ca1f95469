// Outbound HTTP on libcurl. One transport (idle connections kept per handle
// in a shared pool, DNS and TLS sessions shared) serves any number of clients
// that differ only in their time-out.
//
// Fixed transport rules: http and https only, also on redirects; at most 10
// redirects; no credentials to another host (or port, or scheme) after a
// redirect; the platform's certificate checking; proxy from the environment
// (http_proxy, https_proxy, all_proxy), never for loopback hosts nor for
// no_proxy as it stood when the client was made; no signals.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace zenu::http {

// An HTTP reply whose status the caller does not accept. Callers find it with
// As<StatusError> or StatusOf and never look for the number in the text.
struct StatusError : detail::ErrorNode {
  explicit StatusError(int s) : status(s) {}
  int status;
};
// A StatusError with the given text, optionally wrapping cause (so that a
// sentinel stays findable with Is as well).
Error NewStatusError(int status, std::string message, const Error& cause = {});
// The status of the first StatusError in err's chain; 0 when there is none.
int StatusOf(const Error& err);

// A request that could not be built or exchanged (network, TLS, time-out,
// refused protocol, too many redirects). The text names the method and address:
// `Get "http://host/path": <reason>`.
struct RequestError : detail::ErrorNode {
  RequestError(int code, bool timeout, bool malformed, int st)
      : curlCode(code), timedOut(timeout), malformedURL(malformed), status(st) {}
  int curlCode;
  bool timedOut;
  bool malformedURL;  // the request could not be built from the URL
  int status;         // a reply's status when its body failed; 0 when no reply came
};

struct BasicAuth {
  std::string username;
  std::string password;
};

// Default cap on a reply body. A job's content reply carries up to 50 MiB as
// base64 inside JSON (about 70 MB), so the default stays well above that.
inline constexpr size_t kDefaultMaxBody = size_t{128} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as given; none: no body
  std::optional<BasicAuth> basicAuth;
  // At most this many body bytes are read from a 2xx reply; a longer body
  // stops the transfer and marks the response truncated (no error).
  size_t maxBody = kDefaultMaxBody;
  // The same for every other status: error replies only need an excerpt.
  size_t maxErrorBody = 4096;
  // When set, a 2xx reply's body is handed here piece by piece as it arrives
  // instead of being kept in Response::body (maxBody still applies). An error
  // from it stops the transfer and is what Do returns.
  std::function<Error(std::string_view)> bodySink;
};

struct Response {
  int status = 0;
  std::string body;
  bool truncated = false;  // the body went on past the cap
};

class Transport;

class Client {
 public:
  struct Options {
    Duration timeout = std::chrono::seconds(30);  // whole exchange, body included
    // Extra trusted certificates (PEM file) besides the system's; tests only.
    std::string caFile;
  };
  explicit Client(const Options& opts);
  Client() : Client(Options{}) {}

  // Another client on the same transport with its own time-out.
  Client WithTimeout(Duration timeout) const;
  Duration Timeout() const { return timeout_; }

  // Exchanges one request. Any status is a Response; only failures to build
  // or exchange the request are errors (RequestError).
  Result<Response> Do(const Request& req) const;

 private:
  Client(std::shared_ptr<Transport> t, Duration timeout) : transport_(std::move(t)), timeout_(timeout) {}
  std::shared_ptr<Transport> transport_;
  Duration timeout_;
};

// Query escaping: unreserved bytes stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);

// base followed by path with exactly one slash between them, whether or not
// base ends in "/" (a server URL as typed) or path starts with one.
std::string JoinURL(std::string_view base, std::string_view path);

}  // namespace zenu::http
