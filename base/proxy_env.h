// Proxy settings from the environment, read the way libcurl reads them, so
// that the HTTP calls (libcurl) and the cloud WebSocket take the same route:
//   - "<scheme>_proxy" in lower case, then in upper case (never HTTP_PROXY in
//     upper case: a CGI environment lets a request's "Proxy:" header set it),
//     then all_proxy, then ALL_PROXY; the first one set wins, and an empty one
//     means no proxy;
//   - no_proxy, else NO_PROXY: names (a domain matches itself and its
//     subdomains), IP addresses with an optional /bits, or "*" for every host;
//     entries are separated by commas or blanks;
//   - a proxy URL without a scheme is an http proxy; without a port, port 1080.
// Loopback hosts never go through a proxy: a proxy must never see traffic
// meant for this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zenu::proxy {

struct ProxyURL {
  std::string scheme;  // lower case: "http", "https", "socks5", ...
  std::string host;    // without brackets
  std::string port;
  bool hasCredentials = false;
  std::string username;  // percent-decoded
  std::string password;

  // "host:port" (an IPv6 host in brackets); never the credentials.
  std::string Address() const;
  // The value of a Proxy-Authorization header for Basic authentication.
  std::string BasicAuthorization() const;
};

// The exclusion list in force: the environment's no_proxy (or NO_PROXY) plus
// the loopback hosts; "*" when the environment says "*".
std::string ExclusionList();
// Whether host (a name, an IPv4 address or an IPv6 address with or without
// brackets) matches an exclusion list.
bool Excluded(std::string_view list, std::string_view host);

// Parses a proxy URL. Errors never repeat the URL, which may carry a password.
Result<ProxyURL> ParseProxyURL(std::string_view raw);

// The proxy for a request with this scheme ("http" or "https") to host; none
// when no variable names one or the host is excluded.
Result<std::optional<ProxyURL>> FromEnvironment(std::string_view scheme, std::string_view host);

}  // namespace zenu::proxy
