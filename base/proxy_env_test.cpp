#include "base/proxy_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "testing/proxy/connect_proxy.h"

namespace zenu::proxy {
namespace {

using testing::ScopedProxyEnv;

TEST(ProxyEnv, ExclusionListMatchesLikeLibcurl) {
  struct Case {
    std::string list;
    std::string host;
    bool excluded;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com.", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {"example.com", "nonexample.com", false},
      {"www.example.com", "example.com", false},
      {"a.test, b.test", "b.test", true},
      {"a.test b.test", "b.test", true},
      {"a.test,,b.test", "c.test", false},
      {"*", "anything.test", true},
      {"*,a.test", "anything.test", false},  // "*" counts only alone
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"192.168.0.0/23", "192.168.1.9", true},
      {"192.168.0.0/23", "192.168.2.9", false},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "ten.example", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Excluded(c.list, c.host), c.excluded) << "list " << c.list << ", host " << c.host;
  }
}

TEST(ProxyEnv, ProxyURLs) {
  struct Case {
    std::string raw;
    std::string scheme, address;
    bool credentials;
    std::string user, password;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "http", "proxy.corp:3128", false, "", ""},
      {"proxy.corp", "http", "proxy.corp:1080", false, "", ""},
      {"HTTP://proxy.corp/", "http", "proxy.corp:1080", false, "", ""},
      {"https://proxy.corp", "https", "proxy.corp:443", false, "", ""},
      {"http://[::1]:8080", "http", "[::1]:8080", false, "", ""},
      {"http://us%40er:p%3Ass@proxy.corp:8080", "http", "proxy.corp:8080", true, "us@er", "p:ss"},
      {"http://user@proxy.corp:8080", "http", "proxy.corp:8080", true, "user", ""},
      {"socks5h://proxy.corp:1080", "socks5h", "proxy.corp:1080", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = ParseProxyURL(c.raw);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->Address(), c.address);
    EXPECT_EQ(p->hasCredentials, c.credentials);
    EXPECT_EQ(p->username, c.user);
    EXPECT_EQ(p->password, c.password);
  }
  // Base64 of "Aladdin:open sesame".
  auto p = ParseProxyURL("http://Aladdin:open%20sesame@proxy");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->BasicAuthorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  for (std::string bad : {"ftp://user:secret@proxy", "http://user:secret@", "http://user:secret@proxy:80x",
                          "http://user:secret@proxy:99999", "http://user:%zzsecret@proxy"}) {
    SCOPED_TRACE(bad);
    auto r = ParseProxyURL(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String().find("secret"), std::string::npos) << r.error();
  }
}

TEST(ProxyEnv, VariablesAreReadInLibcurlsOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string scheme, host;
    std::string want;  // the proxy's address; empty: none
  };
  const Case cases[] = {
      {"lower case for https", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https", "cloud.test", "a:1"},
      {"upper case for https", {{"HTTPS_PROXY", "b:2"}}, "https", "cloud.test", "b:2"},
      {"an empty lower case one means none", {{"https_proxy", ""}, {"HTTPS_PROXY", "b:2"}}, "https", "cloud.test", ""},
      {"never HTTP_PROXY", {{"HTTP_PROXY", "b:2"}}, "http", "cloud.test", ""},
      {"http_proxy for http", {{"http_proxy", "a:1"}, {"https_proxy", "b:2"}}, "http", "cloud.test", "a:1"},
      {"all_proxy when none is named", {{"http_proxy", "a:1"}, {"all_proxy", "c:3"}}, "https", "cloud.test", "c:3"},
      {"ALL_PROXY last", {{"ALL_PROXY", "d:4"}}, "http", "cloud.test", "d:4"},
      {"no_proxy names the host", {{"http_proxy", "a:1"}, {"no_proxy", "test"}}, "http", "cloud.test", ""},
      {"NO_PROXY names the host", {{"http_proxy", "a:1"}, {"NO_PROXY", "cloud.test"}}, "http", "cloud.test", ""},
      {"a set no_proxy hides NO_PROXY", {{"http_proxy", "a:1"}, {"no_proxy", ""}, {"NO_PROXY", "cloud.test"}},
       "http", "cloud.test", "a:1"},
      {"no_proxy for another host", {{"http_proxy", "a:1"}, {"no_proxy", "other.test"}}, "http", "cloud.test",
       "a:1"},
      {"loopback name", {{"http_proxy", "a:1"}}, "http", "localhost", ""},
      {"loopback address", {{"http_proxy", "a:1"}}, "http", "127.0.0.2", ""},
      {"loopback IPv6", {{"http_proxy", "a:1"}}, "http", "[::1]", ""},
      {"no variables", {}, "https", "cloud.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProxyEnv env(c.vars);
    auto p = FromEnvironment(c.scheme, c.host);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->has_value() ? (*p)->Address() : "", c.want);
  }
  ScopedProxyEnv env(std::map<std::string, std::string>{{"https_proxy", "gopher://u:secret@proxy"}});
  auto p = FromEnvironment("https", "cloud.test");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().String().find("secret"), std::string::npos) << p.error();
}

}  // namespace
}  // namespace zenu::proxy
