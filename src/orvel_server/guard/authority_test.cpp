#include "orvel_server/guard/authority.hpp"

#include <gtest/gtest.h>

namespace orvel_server::guard {
namespace {

TEST(GuardAuthority, ParsesNamesAndPortsRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;  // text() of the result
  };
  const Case cases[] = {
      {"127.0.0.1:49731", "127.0.0.1:49731"},
      {"Mail.Example.ORG", "mail.example.org"},
      {"my_host-1.lan:0", "my_host-1.lan:0"},
      {"host:65535", "host:65535"},
      {"", std::nullopt},
      {"host.", std::nullopt},
      {"host:", std::nullopt},
      {"host:+80", std::nullopt},
      {"host:65536", std::nullopt},
      {"[::1]:80", std::nullopt},
      {"a:1:2", std::nullopt},
      {"ex ample.org", std::nullopt},
      {"caf\xc3\xa9.fr", std::nullopt},
      {":80", std::nullopt},
      {"host:8o", std::nullopt},
      {"ho/st", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto a = Authority::parse(c.text);
    ASSERT_EQ(a.has_value(), c.want.has_value());
    if (a) {
      EXPECT_EQ(a->text(), *c.want);
    }
  }
}

TEST(GuardAuthority, CookieNamesDifferByPortAndTransport) {
  EXPECT_EQ(cookie_name("127.0.0.1:49731", false), "orvel_session_49731");
  EXPECT_EQ(cookie_name("relay.example.net", true), "__Host-orvel_session");
  EXPECT_EQ(cookie_name("relay.example.net:443", true), "__Host-orvel_session");
  EXPECT_EQ(cookie_name("mail.example.org:80", false), "orvel_session");
  EXPECT_EQ(cookie_name("mail.example.org:8443", true), "__Host-orvel_session_8443");
}

}  // namespace
}  // namespace orvel_server::guard
