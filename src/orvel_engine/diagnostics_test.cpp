#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/api.hpp"

namespace orvel_engine::api {
namespace diagnostics_test {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Diagnostics, NoBuiltInGoogleClientByDefault) { EXPECT_FALSE(google_built_in()); }

TEST(Diagnostics, TokenAnswersNeverShowATokenInTheirLine) {
  struct Case {
    const char* name;
    std::uint16_t status;
    bool want_modify;
    bool is_refresh;
    const char* body;
    std::string line;
  } cases[] = {
      {"granted with a new refresh token", 200, true, false,
       R"({"access_token":"ya29.SECRET1","expires_in":3599,"refresh_token":"1//SECRET2",)"
       R"("scope":"https://www.googleapis.com/auth/gmail.modify","token_type":"Bearer"})",
       "ok modify=true rotated=true"},
      {"a refresh without a new refresh token", 200, false, true,
       R"({"access_token":"ya29.SECRET1","expires_in":3599,"scope":"https://mail.google.com/","token_type":"Bearer"})",
       ""},
      {"refused grant", 400, false, true, R"({"error":"invalid_grant","error_description":"Bad Request"})", ""},
      {"not JSON", 200, false, false, "SECRET1 garbage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = bytes(c.body);
    const std::string line =
        parse_check("token", c.status, TokenAsk{.want_modify = c.want_modify, .is_refresh = c.is_refresh}, body);
    if (!c.line.empty()) {
      EXPECT_EQ(line, c.line);
    }
    EXPECT_TRUE(line.starts_with("ok ") || line.starts_with("error ")) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
  const auto refused =
      parse_check("token", 503, TokenAsk{.is_refresh = true}, bytes(R"({"error":"temporarily_unavailable"})"));
  EXPECT_NE(refused.find(" kind="), std::string::npos) << refused;
  EXPECT_NE(refused.find(" kind=Unavailable status=Some(503)"), std::string::npos) << refused;
  // A refused grant asks for a new sign-in.
  EXPECT_EQ(parse_check("token", 400, TokenAsk{.is_refresh = true}, bytes(R"({"error":"invalid_grant"})")),
            "error authRequired");
}

TEST(Diagnostics, ProfileAndOtherAnswers) {
  struct Case {
    const char* kind;
    const char* body;
    std::string line;
  } cases[] = {
      {"profile", R"({"emailAddress":"me@example.com","messagesTotal":12,"threadsTotal":3,"historyId":"991"})",
       "ok address=14 history=991 total=Some(12)"},
      {"profile", R"({"emailAddress":"me@example.com","historyId":"991"})", "ok address=14 history=991 total=None"},
      {"labels.list", R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"}]})", "ok labels=1"},
      {"no.such.call", "{}", "error unknownKind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_check(c.kind, 0, {}, bytes(c.body)), c.line);
  }
  // An address without "@", and a misfit answer, are errors.
  EXPECT_TRUE(parse_check("profile", 0, {}, bytes(R"({"emailAddress":"me","historyId":"1"})"))
                  .starts_with("error "));
  EXPECT_TRUE(parse_check("history.list", 0, {}, bytes("{\"history\":5}")).starts_with("error "));
}

TEST(Diagnostics, OneClickTargets) {
  struct Case {
    const char* address;
    bool loopback;
    const char* prefix;
  } cases[] = {
      {"https://93.184.216.34/unsubscribe", false, "allowed public"},
      {"https://10.0.0.1/unsubscribe", false, "refused "},
      {"http://93.184.216.34/unsubscribe", false, "refused "},
      {"not a target", false, "refused "},
#ifdef ORVEL_DEV_BUILD
      {"https://127.0.0.1:8443/unsubscribe", true, "allowed test-loopback"},
#endif
      {"https://127.0.0.1:8443/unsubscribe", false, "refused "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_TRUE(one_click_check(c.address, c.loopback).starts_with(c.prefix)) << one_click_check(c.address, c.loopback);
  }
}

}  // namespace diagnostics_test
}  // namespace orvel_engine::api
