#include "orlun/http_proxy.hpp"

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace orlun::http_proxy {
namespace http_proxy_test {

constexpr const char* kNames[] = {"ALL_PROXY",  "all_proxy", "HTTP_PROXY", "http_proxy",    "HTTPS_PROXY",
                                  "https_proxy", "NO_PROXY",  "no_proxy",   "REQUEST_METHOD"};

// The proxy variables set to exactly `vars` while it lives.
class Env {
 public:
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    for (const auto& [n, v] : vars) ::setenv(n, v, 1);
  }
  ~Env() {
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

std::string uri_of(const std::optional<Proxy>& p) { return p ? p->uri() : "none"; }

TEST(ProxySettings, Authority) {
  EXPECT_EQ(authority("::1", 443), "[::1]:443");
  EXPECT_EQ(authority("10.0.0.5", 3128), "10.0.0.5:3128");
  EXPECT_EQ(authority("tunnel.example", 80), "tunnel.example:80");
}

TEST(ProxySettings, WhichVariableIsRead) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> vars;
    std::string http;
    std::string https;
  };
  const Case cases[] = {
      {{{"https_proxy", "http://lower:1"}}, "none", "http://lower:1/"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "none", "http://upper:1/"},
      // Set to the empty text, the upper-case variable still hides its twin.
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}}, "none", "none"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}, {"ALL_PROXY", "http://all:2"}},
       "http://all:2/",
       "http://all:2/"},
      {{{"HTTP_PROXY", "http://plain:3"}, {"all_proxy", "socks5://all:2"}}, "http://plain:3/", "socks5://all:2/"},
      // Not UTF-8: the lower-case one is read instead.
      {{{"HTTP_PROXY", "http://\xff:1"}, {"http_proxy", "http://lower:4"}}, "http://lower:4/", "none"},
      // No scheme is http; a path and query are dropped; an unknown scheme is none.
      {{{"HTTP_PROXY", "proxy.local:3128"}, {"HTTPS_PROXY", "ftp://proxy.local:21"}}, "http://proxy.local:3128/", "none"},
      {{{"HTTPS_PROXY", "https://proxy.local:8443/some/path?q=1"}}, "none", "https://proxy.local:8443/"},
      {{{"HTTPS_PROXY", "http://[::1]:3128"}}, "none", "http://[::1]:3128/"},
      {{{"HTTPS_PROXY", "http://"}}, "none", "none"},
      // A CGI program uses no proxy at all.
      {{{"HTTP_PROXY", "http://plain:3"}, {"HTTPS_PROXY", "http://s:3"}, {"REQUEST_METHOD", "GET"}}, "none", "none"},
  };
  for (const Case& c : cases) {
    Env env(c.vars);
    const Proxies p = Proxies::from_env();
    SCOPED_TRACE(c.https);
    EXPECT_EQ(uri_of(p.intercept("tunnel.example", 80, false)), c.http);
    EXPECT_EQ(uri_of(p.intercept("tunnel.example", 443, true)), c.https);
  }
}

TEST(ProxySettings, NoProxyList) {
  Env env({{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", " d.test, .e.test ,10.0.0.0/8, ::1 ,192.168.1.7"}});
  const Proxies p = Proxies::from_env();
  struct Case {
    const char* host;
    bool proxied;
  };
  for (const Case c : {Case{"d.test", false}, {"D.TEST", false}, {"a.d.test", false}, {"xd.test", true},
                       {"e.test", false}, {"a.b.e.test", false}, {"xe.test", true}, {"10.1.2.3", false},
                       {"11.1.2.3", true}, {"::1", false}, {"::2", true}, {"192.168.1.7", false},
                       {"192.168.1.8", true}, {"other.test", true}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(p.intercept(c.host, 443, true).has_value(), c.proxied);
  }
}

TEST(ProxySettings, StarExemptsNamesButNotAddresses) {
  Env env({{"HTTP_PROXY", "http://proxy:3128"}, {"no_proxy", "*"}});
  const Proxies p = Proxies::from_env();
  EXPECT_FALSE(p.intercept("anything.example", 80, false));
  EXPECT_TRUE(p.intercept("10.0.0.1", 80, false));
  EXPECT_TRUE(p.intercept("::1", 80, false));
}

TEST(ProxySettings, Credentials) {
  struct Case {
    const char* url;
    std::optional<std::string> basic;
  };
  // "user:p@ss" and "user:" in Base64.
  for (const Case& c : {Case{"http://user:p%40ss@proxy:3128", "Basic dXNlcjpwQHNz"},
                        Case{"http://user@proxy:3128", "Basic dXNlcjo="}, Case{"http://proxy:3128", std::nullopt}}) {
    SCOPED_TRACE(c.url);
    auto p = parse_proxy(c.url);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->uri(), "http://proxy:3128/");
    const auto* basic = std::get_if<Proxy::Basic>(&p->authorization);
    EXPECT_EQ(basic ? std::optional<std::string>(basic->value) : std::nullopt, c.basic);
  }
  auto socks = parse_proxy("socks5h://al%20ice:se%3Acret@proxy:1080");
  ASSERT_TRUE(socks);
  const auto& s = std::get<Proxy::Socks>(socks->authorization);
  EXPECT_EQ(s.user, "al ice");
  EXPECT_EQ(s.password, "se:cret");
  EXPECT_EQ(socks->uri(), "socks5h://proxy:1080/");
  EXPECT_EQ(std::get<Proxy::Socks>(parse_proxy("socks5://bob@proxy")->authorization).password, "");
}

}  // namespace http_proxy_test
}  // namespace orlun::http_proxy
