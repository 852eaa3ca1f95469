/*
 * A table of server URLs, allowed-origin lists and page origins checks OriginPolicy::Allowed
 * against four cases: console pages on loopback, origins on the same site as the service URL,
 * exactly listed origins, and the wildcard.
 */
#include <gtest/gtest.h>

#include "agent/wsserver/wsserver.h"

namespace zenu::wsserver {
namespace {

// When the service URL is an IP address or localhost it has no registrable domain, so only its
// exact host matches, whatever the port.
TEST(OriginPolicy, Table) {
  struct Case {
    std::string serverURL;
    std::vector<std::string> allowed;
    std::string origin;
    bool want;
  };
  // The console rows hold only when instance::ConsolePort() is 19999. Same-site rows need the same
  // scheme but ignore port and case, and github.io is a public suffix, so its subdomains are
  // separate sites.
  const Case cases[] = {
      // The console's own pages.
      {"", {}, "http://localhost:19999", true},
      {"", {}, "http://127.0.0.1:19999", true},
      {"", {}, "http://[::1]:19999", true},
      {"", {}, "http://localhost:19998", false},
      // The same site as the cloud service.
      {"https://api.example.com", {}, "https://app.example.com", true},
      {"https://api.example.com/v1/", {}, "https://example.com", true},
      {"https://api.example.com", {}, "https://APP.Example.com:8443", true},
      {"https://api.example.com", {}, "http://app.example.com", false},
      {"https://api.example.com", {}, "https://example.com.evil.test", false},
      {"https://api.example.com", {}, "https://evilexample.com", false},
      {"https://print.shop.co.uk", {}, "https://www.shop.co.uk", true},
      {"https://print.shop.co.uk", {}, "https://other.co.uk", false},
      // Sites under a public suffix are not one another's.
      {"https://a.github.io", {}, "https://b.github.io", false},
      // Without a registrable domain only the same host counts.
      {"http://localhost:8000", {}, "http://localhost:3000", true},
      {"http://localhost:8000", {}, "http://127.0.0.1:3000", false},
      {"http://10.0.0.5:8000", {}, "http://10.0.0.5", true},
      {"http://10.0.0.5:8000", {}, "http://0.5", false},
      // Listed origins, exactly; "*" takes any.
      {"", {"https://partner.test"}, "https://partner.test", true},
      {"", {"https://partner.test/"}, "HTTPS://Partner.test", true},
      {"", {"https://partner.test"}, "https://sub.partner.test", false},
      {"", {"https://partner.test"}, "null", false},
      {"", {"null"}, "null", true},
      {"", {"*"}, "https://anything.test", true},
      {"https://api.example.com", {}, "https://evil.test", false},
      {"https://api.example.com", {}, "", false},
  };
  // Each row builds a fresh policy, since the constructor fixes the service host and the list; a
  // failure prints both the URL and the origin.
  for (const auto& c : cases) {
    OriginPolicy p(c.serverURL, c.allowed);
    EXPECT_EQ(p.Allowed(c.origin), c.want) << c.serverURL << " / " << c.origin;
  }
}

}  // namespace
}  // namespace zenu::wsserver
