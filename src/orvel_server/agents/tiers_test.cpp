// The grading of routes and engine commands, confirmation, scrubbing and
// the variant name of a tagged value.

#include "orvel_server/agents/tiers.hpp"

#include <gtest/gtest.h>

#include "orvel_core/json/json.hpp"

namespace orvel_server::agents::tiers {
namespace {

namespace json = orvel_core::json;

TEST(Tiers, RoutesAgentsMayCall) {
  struct Case {
    std::string method, path;
    std::optional<Tier> tier;
  };
  const std::string long_id(129, 'a');
  const Case cases[] = {
      {"GET", "/api/info", Tier::Read},
      {"get", "/api/info", std::nullopt},
      {"PATCH", "/api/info", std::nullopt},
      {"GET", "/api/info/", std::nullopt},
      {"GET", "/api/info?x=1", std::nullopt},
      {"GET", "/api/devices%2F1", std::nullopt},
      {"DELETE", "/api/devices/a#b", std::nullopt},
      {"DELETE", "/api/devices/..", std::nullopt},
      {"DELETE", "/api/devices/.", std::nullopt},
      {"DELETE", "/api/devices/a.b", Tier::Manage},
      {"DELETE", "/api/devices/...", Tier::Manage},
      {"DELETE", "/api/devices/", std::nullopt},
      {"DELETE", "/api/devices/" + long_id, std::nullopt},
      {"DELETE", "/api/devices/" + long_id.substr(1), Tier::Manage},
      {"GET", "/api//info", std::nullopt},
      {"GET", "//api/info", std::nullopt},
      {"GET", "/api/mesh/pairings/p1", Tier::Manage},
      {"PUT", "/api/mesh/accounts/work/prefer", Tier::Manage},
      {"POST", "/api/mesh/offers/s_1/connect", Tier::Manage},
      {"GET", "/api/mesh/reach", Tier::Read},
      {"POST", "/api/command", std::nullopt},
      {"POST", "/mcp", std::nullopt},
      {"GET", "/api", std::nullopt},
      {"GET", "/api\\info", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 40));
    EXPECT_EQ(route_tier(c.method, c.path), c.tier);
  }
}

TEST(Tiers, CommandsAndConfirmation) {
  EXPECT_EQ(command_tier("SendDraft"), Tier::Send);
  EXPECT_EQ(command_tier("CancelSend"), Tier::Organize);
  EXPECT_EQ(command_tier("TrashMessages"), Tier::Manage);
  EXPECT_EQ(command_tier("sync"), Tier::Manage);
  EXPECT_EQ(command_tier(""), Tier::Manage);
  EXPECT_EQ(command_tier("Directory"), Tier::Read);
  EXPECT_EQ(command_tier("Open"), Tier::Read);
  EXPECT_EQ(command_tier("RespondInvitation"), Tier::Send);
  EXPECT_TRUE(requires_confirmation("RemoveAttachment"));
  EXPECT_FALSE(requires_confirmation("RemoveAttachments"));
  EXPECT_TRUE(requires_confirmation("DisconnectMorvane"));
  EXPECT_FALSE(requires_confirmation("Sync"));
}

TEST(Tiers, ScrubHidesSecretLookingValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"a":{"Token":"x","list":[{"password":null},{"secret":{"k":1}}]}})",
       R"({"a":{"Token":"[hidden]","list":[{"password":null},{"secret":"[hidden]"}]}})"},
      {R"({"credentials":"x"})", R"({"credentials":"x"})"},
      {R"({"credential":"x"})", R"({"credential":"[hidden]"})"},
      {R"({"clientSecret":5,"refresh_token":[1],"accessToken":{},"Cookie":"c","cookies":"k","refreshed":true})",
       R"({"Cookie":"[hidden]","accessToken":"[hidden]","clientSecret":"[hidden]","cookies":"k",)"
       R"("refresh_token":"[hidden]","refreshed":true})"},
      {R"("password")", R"("password")"},
      {R"([{"REFRESH":1}])", R"([{"REFRESH":"[hidden]"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    scrub(*v);
    EXPECT_EQ(json::to_text(*v), json::to_text(*json::parse(c.out)));
  }
}

TEST(Tiers, VariantNames) {
  EXPECT_EQ(variant(*json::parse(R"("Sync")")), "Sync");
  EXPECT_EQ(variant(*json::parse(R"({"CancelSend":3})")), "CancelSend");
  EXPECT_EQ(variant(*json::parse(R"({"A":1,"B":2})")), std::nullopt);
  EXPECT_EQ(variant(*json::parse("{}")), std::nullopt);
  EXPECT_EQ(variant(*json::parse("[1]")), std::nullopt);
  EXPECT_EQ(variant(*json::parse("null")), std::nullopt);
}

}  // namespace
}  // namespace orvel_server::agents::tiers
