#include "orlun/protocol/routes.hpp"

#include <gtest/gtest.h>

#include "orlun/protocol/names.hpp"

namespace orlun::protocol::routes {
namespace routes_test {

TEST(Routes, RouteNames) {
  const std::string long63(63, 'a'), long64(64, 'a');
  for (std::string_view name : {std::string_view("@"), std::string_view("a"), std::string_view("0"),
                                std::string_view("web"), std::string_view("a-b"), std::string_view(long63)}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Route::validate(Route{"127.0.0.1:80", {}}, name));
  }
  for (std::string_view name : {"", "-", "a-", "-a", "A", "Web", "a.b", "a_b", "@@"}) {
    SCOPED_TRACE(name);
    auto r = Route::validate(Route{"127.0.0.1:80", {}}, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid route name '" + std::string(name) + "'");
  }
  EXPECT_FALSE(Route::validate(Route{"127.0.0.1:80", {}}, long64));
}

TEST(Routes, TheNameIsCheckedBeforeTheTarget) {
  auto both = Route::validate(Route{"nowhere", ProxyVersion::V1}, "Bad");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "invalid route name 'Bad'");
  auto target = Route::validate(Route{"nowhere", {}}, "web");
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "invalid target 'nowhere' for route 'web': use host:port");
}

TEST(Routes, Targets) {
  struct Case {
    std::string_view target;
    std::string host;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"127.0.0.1:8080", "127.0.0.1", 8080}, {"localhost:80", "localhost", 80},
                        {"[::1]:8080", "::1", 8080}, {"::1:8080", "::1", 8080}, {"host:+80", "host", 80},
                        {"host:0080", "host", 80}, {"a_b.c-d:65535", "a_b.c-d", 65535}, {"h:1", "h", 1}}) {
    SCOPED_TRACE(c.target);
    auto got = names::parse_target(c.target);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (names::Target{c.host, c.port}));
  }
  for (std::string_view bad : {"localhost", "host:", ":80", "host:0", "host:65536", "host:-1", "host:+",
                               "host:++80", "host:8 0", "[]:80", "[::1:80", "a]:80", "[a]b:80", "ho st:80",
                               "host/x:80", "u@host:80", "h\xc3\xa9:80", "[:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(names::parse_target(bad));
  }
}

TEST(Routes, ServerNamesSelectARouteOneLabelBelowTheHost) {
  const std::string h = "abc.tunnel.example";
  struct Case {
    std::string server_name;
    std::optional<std::string> route;
  };
  const Case cases[] = {
      {h, "@"},
      {"ABC.Tunnel.EXAMPLE", "@"},
      {"web." + h, "web"},
      {"WEB." + h, "web"},
      {"a-1." + h, "a-1"},
      {"a.b." + h, std::nullopt},
      {"." + h, std::nullopt},
      {"-x." + h, std::nullopt},
      {"x-." + h, std::nullopt},
      {"w_b." + h, std::nullopt},
      {h + ".", std::nullopt},
      {"webx" + h, std::nullopt},
      {"tunnel.example", std::nullopt},
      {"", std::nullopt},
      {std::string(64, 'a') + "." + h, std::nullopt},
      {std::string(63, 'a') + "." + h, std::string(63, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    EXPECT_EQ(names::route_for_sni(c.server_name, h), c.route);
  }
  EXPECT_EQ(names::route_for_sni("web.abc.tunnel.example", "ABC.TUNNEL.example"), "web");
}

}  // namespace routes_test
}  // namespace orlun::protocol::routes
