// Which pages may open the local WebSocket server. Accepting any Origin would
// let every web site the user visits print and read the scale; we accept the
// console, the cloud service's own site and what the user lists.
#include <libpsl.h>

#include "agent/instance/console_port.h"
#include "agent/wsserver/wsserver.h"
#include "base/format.h"

namespace zenu::wsserver {

namespace {

// The console's own pages, on its port.
bool isConsoleOrigin(std::string_view norm) {
  static const std::string port = std::to_string(instance::ConsolePort());
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (norm == fmt::format("http://{}:{}", host, port)) return true;
  }
  return false;
}

struct Origin {
  std::string scheme;
  std::string host;  // lower case; IPv6 in brackets
};

// scheme://[userinfo@]host[:port][/...]; nullopt when it has no host.
std::optional<Origin> parseOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    o.host = AsciiLower(rest.substr(0, end + 1));
  } else {
    o.host = AsciiLower(rest.substr(0, rest.find(':')));
  }
  if (o.host.empty()) return std::nullopt;
  return o;
}

bool isIPLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The registrable domain (example.com for api.example.com), or "" when the
// host has none: an IP address, localhost, a bare public suffix.
std::string site(std::string_view host) {
  if (isIPLiteral(host)) return "";
  static const psl_ctx_t* psl = psl_latest(nullptr);  // never freed: process-wide
  std::string h(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  const char* d = psl_registrable_domain(psl != nullptr ? psl : psl_builtin(), h.c_str());
  return d != nullptr ? std::string(d) : "";
}

// Origins compare without regard to case and to a final slash.
std::string normalise(std::string_view origin) {
  std::string s = AsciiLower(TrimSpace(origin));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

OriginPolicy::OriginPolicy(std::string_view serverURL, std::vector<std::string> allowed) {
  if (auto o = parseOrigin(TrimSpace(serverURL))) {
    scheme_ = o->scheme;
    host_ = o->host;
    site_ = site(host_);
  }
  for (auto& a : allowed) {
    if (TrimSpace(a) == "*") any_ = true;
    allowed_.push_back(normalise(a));
  }
}

bool OriginPolicy::Allowed(std::string_view origin) const {
  if (any_) return true;
  std::string norm = normalise(origin);
  if (isConsoleOrigin(norm)) return true;
  for (const auto& a : allowed_) {
    if (!a.empty() && norm == a) return true;
  }
  if (host_.empty()) return false;
  auto o = parseOrigin(norm);
  if (!o || o->scheme != scheme_) return false;
  if (site_.empty()) return o->host == host_;
  return site(o->host) == site_;
}

}  // namespace zenu::wsserver
