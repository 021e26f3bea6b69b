#include "orvel_api/answer/morvane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::answer {
namespace {

namespace json = orvel_core::json;

const MorvaneModel kModel{"anthropic", "claude-x", "Claude X"};

TEST(MorvaneJson, WritesAllSevenMembersInBothForms) {
  struct Case {
    Morvane m;
    std::string text, tree, debug;
  };
  const std::vector<Case> cases = {
      {Morvane{true, std::nullopt, {}, std::nullopt, false, std::nullopt, std::nullopt},
       R"({"on":true,"model":null,"models":[],"address":null,"absent":false,"problem":null,"resumes_at_ms":null})",
       R"({"absent":false,"address":null,"model":null,"models":[],"on":true,"problem":null,"resumes_at_ms":null})",
       "Morvane { on: true, model: None, models: [], address: None, absent: false, problem: None, "
       "resumes_at_ms: None }"},
      {Morvane{false,
               kModel,
               {kModel},
               "http://127.0.0.1:4096",
               false,
               MorvaneProblem::Password,
               1700000000000},
       R"({"on":false,"model":{"provider":"anthropic","id":"claude-x","name":"Claude X"},"models":[{"provider":"anthropic","id":"claude-x","name":"Claude X"}],"address":"http://127.0.0.1:4096","absent":false,"problem":"password","resumes_at_ms":1700000000000})",
       R"({"absent":false,"address":"http://127.0.0.1:4096","model":{"id":"claude-x","name":"Claude X","provider":"anthropic"},"models":[{"id":"claude-x","name":"Claude X","provider":"anthropic"}],"on":false,"problem":"password","resumes_at_ms":1700000000000})",
       R"(Morvane { on: false, model: Some(MorvaneModel { provider: "anthropic", id: "claude-x", name: "Claude X" }), )"
       R"(models: [MorvaneModel { provider: "anthropic", id: "claude-x", name: "Claude X" }], address: Some("http://127.0.0.1:4096"), )"
       R"(absent: false, problem: Some(Password), resumes_at_ms: Some(1700000000000) })"},
      {Morvane{true, std::nullopt, {}, std::nullopt, true, MorvaneProblem::Address, std::nullopt},
       R"({"on":true,"model":null,"models":[],"address":null,"absent":true,"problem":"address","resumes_at_ms":null})",
       R"({"absent":true,"address":null,"model":null,"models":[],"on":true,"problem":"address","resumes_at_ms":null})",
       "Morvane { on: true, model: None, models: [], address: None, absent: true, problem: "
       "Some(Address), resumes_at_ms: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.m), c.text);
    EXPECT_EQ(json::render(json::to_value(c.m)), c.tree);
    EXPECT_EQ(json::debug_text(c.m), c.debug);
    auto t = json::from_text<Morvane>(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.m);
    auto r = json::from_value<Morvane>(json::to_value(c.m));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.m);
  }
}

TEST(MorvaneJson, ReadsBeyondWhatIsWritten) {
  const Morvane bare{true, std::nullopt, {}, std::nullopt, false, std::nullopt, std::nullopt};
  struct Case {
    std::string_view in;
    Morvane want;
  };
  const std::vector<Case> cases = {
      {R"({"absent":false,"models":[],"on":true})", bare},
      {R"({"on":true,"models":[],"absent":false,"version":"2.1"})", bare},
      {R"([true,null,[],null,false,null,null])", bare},
      {R"({"on":true,"models":[["anthropic","claude-x","Claude X"]],"absent":false,"model":{"id":"claude-x","provider":"anthropic","name":"Claude X","extra":1},"problem":{"address":null}})",
       Morvane{true, kModel, {kModel}, std::nullopt, false, MorvaneProblem::Address, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Morvane>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto r = json::from_value<Morvane>(*json::parse(c.in));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(MorvaneJson, Refusals) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"on":true,"absent":false})", "missing field `models`"},
      {R"({"models":[],"absent":false})", "missing field `on`"},
      {R"({"on":true,"models":[]})", "missing field `absent`"},
      {R"({"on":true,"models":[{"provider":"p","id":"i"}],"absent":false})",
       "missing field `name`"},
      {R"({"on":true,"models":[],"absent":false,"model":{"id":"i","name":"n"}})",
       "missing field `provider`"},
      {R"([true,null,[],null,false,null])",
       "invalid length 6, expected struct Morvane with 7 elements"},
      {R"({"on":true,"models":[],"absent":false,"problem":"Password"})",
       "unknown variant `Password`, expected `password` or `address`"},
      {R"({"on":true,"models":[],"absent":false,"problem":"token"})",
       "unknown variant `token`, expected `password` or `address`"},
      {R"({"on":true,"models":{},"absent":false})", "invalid type: map, expected a sequence"},
      {R"({"on":true,"models":[],"absent":false,"resumes_at_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"on":"yes","models":[],"absent":false})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"("on")", "invalid type: string \"on\", expected struct Morvane"},
      {R"({"on":true,"models":[3],"absent":false})",
       "invalid type: integer `3`, expected struct MorvaneModel"},
      {R"([true,null])", "invalid length 2, expected struct Morvane with 7 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Morvane>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, c.want);
    auto r = json::from_value<Morvane>(*json::parse(c.in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(json::from_text<Morvane>(R"({"on":true,"on":false})").error().message,
            "duplicate field `on`");
  // Too long: trailing from text, fewer elements from a tree.
  const std::string_view eight = "[true,null,[],null,false,null,null,1]";
  EXPECT_EQ(json::from_text<Morvane>(eight).error().message, "trailing characters");
  EXPECT_EQ(json::from_value<Morvane>(*json::parse(eight)).error().text(),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(json::from_text<MorvaneModel>(R"(["p","i","n","x"])").error().message,
            "trailing characters");
}

TEST(MorvaneProblemJson, TextsAndNames) {
  EXPECT_EQ(json::to_text(MorvaneProblem::Password), R"("password")");
  EXPECT_EQ(json::to_text(MorvaneProblem::Address), R"("address")");
  EXPECT_EQ(json::debug_text(MorvaneProblem::Address), "Address");
  EXPECT_EQ(*json::from_text<MorvaneProblem>(R"("password")"), MorvaneProblem::Password);
  EXPECT_EQ(*json::from_text<MorvaneProblem>(R"({"address":null})"), MorvaneProblem::Address);
  EXPECT_EQ(*json::from_value<MorvaneProblem>(*json::parse(R"({"address":null})")),
            MorvaneProblem::Address);
  EXPECT_FALSE(json::from_text<MorvaneProblem>(R"({})"));
  EXPECT_FALSE(json::from_text<MorvaneProblem>(R"({"address":null,"password":null})"));
  EXPECT_EQ(json::from_value<MorvaneProblem>(*json::parse(R"({"address":null,"password":null})"))
                .error()
                .text(),
            "invalid value: map, expected map with a single key");
}

}  // namespace
}  // namespace orvel_api::answer
