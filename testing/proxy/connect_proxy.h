// A small HTTP proxy on 127.0.0.1 (ephemeral port) for tests of the routes
// through a proxy. It resolves names itself from a table it is given, so a
// name such as "cloud.test" is reachable through it alone; names it does not
// know are answered 502. It opens CONNECT tunnels and forwards plain requests
// (absolute-form targets), counts both, can refuse tunnels with a chosen status and
// can require Basic credentials (407 without them).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zenu::testing {

// Sets the proxy variables (http_proxy, https_proxy, all_proxy, no_proxy in
// both cases) to exactly the given ones and puts the old ones back at the end.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& vars);
  ~ScopedProxyEnv();
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

class ConnectProxy {
 public:
  struct Options {
    // Host name -> address it stands for (e.g. "cloud.test" -> "127.0.0.1").
    std::map<std::string, std::string> names;
    // When set, every request must carry these credentials as
    // "Proxy-Authorization: Basic ...".
    std::optional<std::string> username;
    std::string password;
  };
  explicit ConnectProxy(Options opts);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Ends every connection and joins the proxy's threads (also done by the destructor).
  void Stop();

  uint16_t Port() const;
  // "http://127.0.0.1:<port>"; with credentials, "http://user:password@127.0.0.1:<port>"
  // (both given percent-encoded).
  std::string URL() const;
  std::string URL(const std::string& user, const std::string& password) const;

  // Later tunnel requests are answered with this status (plain requests are
  // still forwarded); 0 opens tunnels again.
  void RefuseTunnels(int status);

  // Tunnels opened so far, by target ("host:port" as asked).
  std::vector<std::string> Tunnels() const;
  // Plain requests forwarded so far, by absolute target.
  std::vector<std::string> Forwarded() const;
  // Requests answered with an error status (refusals, missing credentials,
  // unknown names), by status.
  std::vector<int> Refusals() const;
  // Waits in real time until at least n tunnels have been opened.
  bool WaitForTunnels(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zenu::testing
