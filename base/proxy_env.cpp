#include "base/proxy_env.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "base/base64.h"
#include "base/format.h"

namespace zenu::proxy {

namespace {

constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

bool equalFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// Whether addr lies in the network net/bits; bits 0 means the whole address.
template <int Family, size_t Size>
bool cidrMatch(const std::string& addr, const std::string& net, unsigned bits) {
  constexpr unsigned kMax = Size * 8;
  if (bits == 0) bits = kMax;
  if (bits > kMax) return false;
  std::array<unsigned char, Size> a{}, n{};
  if (inet_pton(Family, addr.c_str(), a.data()) != 1) return false;
  if (inet_pton(Family, net.c_str(), n.data()) != 1) return false;
  const size_t whole = bits / 8;
  if (std::memcmp(a.data(), n.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (n[whole] & mask);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string ProxyURL::Address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string ProxyURL::BasicAuthorization() const { return "Basic " + base64::Encode(username + ":" + password); }

std::string ExclusionList() {
  // A set lower-case variable wins even when empty, as in libcurl.
  std::optional<std::string> list = env("no_proxy");
  if (!list) list = env("NO_PROXY");
  std::string out = list.value_or("");
  if (TrimSpace(out) == "*") return "*";
  if (!out.empty()) out += ",";
  out += kLoopback;
  return out;
}

bool Excluded(std::string_view list, std::string_view host) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  enum class Kind { name, v4, v6 } kind = Kind::name;
  std::string name(host);
  if (name.starts_with("[")) {
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
  }
  std::array<unsigned char, 16> scratch{};
  if (inet_pton(AF_INET, name.c_str(), scratch.data()) == 1) {
    kind = Kind::v4;
  } else if (inet_pton(AF_INET6, name.c_str(), scratch.data()) == 1) {
    kind = Kind::v6;
  } else if (name.ends_with(".")) {
    name.pop_back();  // a fully qualified name's final dot changes nothing
  }

  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && blank(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !blank(list[i]) && list[i] != ',') ++i;
    std::string_view token = list.substr(start, i - start);
    if (!token.empty()) {
      bool match = false;
      if (kind == Kind::name) {
        if (token.ends_with(".")) token.remove_suffix(1);
        if (token.starts_with(".")) token.remove_prefix(1);
        // "example.com" matches itself and "www.example.com", never "nonexample.com".
        if (token.size() == name.size()) {
          match = equalFold(token, name);
        } else if (token.size() < name.size()) {
          match = name[name.size() - token.size() - 1] == '.' &&
                  equalFold(token, std::string_view(name).substr(name.size() - token.size()));
        }
      } else {
        std::string net(token);
        unsigned bits = 0;
        if (size_t slash = net.find('/'); slash != std::string::npos) {
          bits = static_cast<unsigned>(std::strtoul(net.c_str() + slash + 1, nullptr, 10));
          net.resize(slash);
        }
        match = kind == Kind::v4 ? cidrMatch<AF_INET, 4>(name, net, bits) : cidrMatch<AF_INET6, 16>(name, net, bits);
      }
      if (match) return true;
    }
    while (i < list.size() && (blank(list[i]) || list[i] == ',')) ++i;
  }
  return false;
}

Result<ProxyURL> ParseProxyURL(std::string_view raw) {
  ProxyURL p;
  std::string_view rest = TrimSpace(raw);
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    p.scheme = AsciiLower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else {
    p.scheme = "http";
  }
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (std::string_view s : kSchemes) known = known || p.scheme == s;
  if (p.scheme == "socks") {
    p.scheme = "socks4";
    known = true;
  }
  if (!known) return Fail(Errorf("unsupported proxy scheme {}", Quote(p.scheme)));

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    auto pass = percentDecode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user || !pass) return Fail(Error::New("malformed proxy credentials"));
    p.hasCredentials = true;
    p.username = std::move(*user);
    p.password = std::move(*pass);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error::New("malformed proxy host"));
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return Fail(Error::New("malformed proxy host"));
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return Fail(Error::New("proxy URL has no host"));
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Error::New("malformed proxy port"));
  }
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return Fail(Error::New("malformed proxy port"));
  }
  p.port = !port.empty() ? std::string(port) : (p.scheme == "https" ? "443" : "1080");
  return p;
}

Result<std::optional<ProxyURL>> FromEnvironment(std::string_view scheme, std::string_view host) {
  if (Excluded(ExclusionList(), host)) return std::optional<ProxyURL>();
  const std::string lower = AsciiLower(scheme) + "_proxy";
  std::optional<std::string> value = env(lower.c_str());
  if (!value && lower != "http_proxy") {
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    value = env(upper.c_str());
  }
  if (!value) value = env("all_proxy");
  if (!value) value = env("ALL_PROXY");
  if (!value || TrimSpace(*value).empty()) return std::optional<ProxyURL>();
  auto p = ParseProxyURL(*value);
  if (!p) return Fail(p.error());
  return std::optional<ProxyURL>(std::move(*p));
}

}  // namespace zenu::proxy
