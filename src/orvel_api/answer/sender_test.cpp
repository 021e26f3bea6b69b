#include "orvel_api/answer/sender.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::answer {
namespace {

namespace json = orvel_core::json;

SenderGroup group(
    std::optional<std::tuple<std::string, std::string, mail::Unsubscribe>> unsubscribe) {
  return SenderGroup{"a1", "news@shop.example", "Shop News", {"c2", "c1"},
                     1,    1700000000000,       "Sale",      std::move(unsubscribe)};
}

const mail::Unsubscribe kMeans{{"https://shop.example/u"}, {}, true, std::nullopt, std::nullopt};

TEST(SenderGroupJson, WritesAllEightKeys) {
  struct Case {
    SenderGroup g;
    std::string text, tree;
  };
  const std::vector<Case> cases = {
      {group(std::nullopt),
       R"({"account":"a1","sender":"news@shop.example","name":"Shop News","conversations":["c2","c1"],"unread":1,"latest_ms":1700000000000,"subject":"Sale","unsubscribe":null})",
       R"({"account":"a1","conversations":["c2","c1"],"latest_ms":1700000000000,"name":"Shop News","sender":"news@shop.example","subject":"Sale","unread":1,"unsubscribe":null})"},
      {group(std::tuple{"m2", "c2", kMeans}),
       R"({"account":"a1","sender":"news@shop.example","name":"Shop News","conversations":["c2","c1"],"unread":1,"latest_ms":1700000000000,"subject":"Sale","unsubscribe":["m2","c2",{"https":["https://shop.example/u"],"mailto":[],"one_click":true,"done_ms":null,"done_how":null}]})",
       R"({"account":"a1","conversations":["c2","c1"],"latest_ms":1700000000000,"name":"Shop News","sender":"news@shop.example","subject":"Sale","unread":1,"unsubscribe":["m2","c2",{"done_how":null,"done_ms":null,"https":["https://shop.example/u"],"mailto":[],"one_click":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.g), c.text);
    EXPECT_EQ(json::render(json::to_value(c.g)), c.tree);
    EXPECT_EQ(*json::from_text<SenderGroup>(c.text), c.g);
    EXPECT_EQ(*json::from_value<SenderGroup>(json::to_value(c.g)), c.g);
  }
  EXPECT_EQ(
      json::debug_text(cases[1].g),
      R"(SenderGroup { account: "a1", sender: "news@shop.example", name: "Shop News", conversations: ["c2", "c1"], )"
      R"(unread: 1, latest_ms: 1700000000000, subject: "Sale", unsubscribe: Some(("m2", "c2", Unsubscribe { )"
      R"(https: ["https://shop.example/u"], mailto: [], one_click: true, done_ms: None, done_how: None })) })");
}

TEST(SenderGroupJson, Reads) {
  struct Case {
    std::string_view in;
    SenderGroup want;
  };
  const std::vector<Case> cases = {
      {R"({"subject":"Sale","latest_ms":1700000000000,"unread":1,"conversations":["c2","c1"],"name":"Shop News","sender":"news@shop.example","account":"a1"})",
       group(std::nullopt)},
      {R"({"account":"a1","sender":"news@shop.example","name":"Shop News","conversations":["c2","c1"],"unread":1,"latest_ms":1700000000000,"subject":"Sale","unsubscribe":null,"extra":true})",
       group(std::nullopt)},
      {R"(["a1","news@shop.example","Shop News",["c2","c1"],1,1700000000000,"Sale",["m2","c2",[["https://shop.example/u"],[],true,null,null]]])",
       group(std::tuple{"m2", "c2", kMeans})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<SenderGroup>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<SenderGroup>(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(SenderGroupJson, Refusals) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"account":"a1","sender":"s","name":"n","conversations":[],"unread":0,"latest_ms":0})",
       "missing field `subject`"},
      {R"({"name":"n","subject":"x"})", "missing field `account`"},
      {R"({"account":"a1","sender":"s","name":"n","conversations":[],"unread":0,"latest_ms":0,"subject":"x","unsubscribe":["m1","c1"]})",
       "invalid length 2, expected a tuple of size 3"},
      {R"({"account":"a1","sender":"s","name":"n","conversations":[],"unread":4294967296,"latest_ms":0,"subject":"x"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"account":"a1","sender":"s","name":"n","conversations":[],"unread":0,"latest_ms":0,"subject":"x","unsubscribe":{}})",
       "invalid type: map, expected a tuple of size 3"},
      {R"(["a1","s","n",[],0,0])", "invalid length 6, expected struct SenderGroup with 8 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<SenderGroup>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, c.want);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<SenderGroup>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Every element of the array form is needed, the optional last one included.
  EXPECT_EQ(json::from_text<SenderGroup>(R"(["a1","s","n",[],0,0,"x"])").error().message,
            "invalid length 7, expected struct SenderGroup with 8 elements");
  EXPECT_EQ(json::from_text<SenderGroup>(R"({"account":"a","account":"b"})").error().message,
            "duplicate field `account`");
}

TEST(SenderChoiceKindJson, LowerCaseTextsOnly) {
  struct Case {
    SenderChoiceKind kind;
    std::string_view text, debug;
  };
  const std::vector<Case> cases = {{SenderChoiceKind::Keep, R"("keep")", "Keep"},
                                   {SenderChoiceKind::Yes, R"("yes")", "Yes"},
                                   {SenderChoiceKind::No, R"("no")", "No"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.kind), c.text);
    EXPECT_EQ(json::debug_text(c.kind), c.debug);
    EXPECT_EQ(*json::from_text<SenderChoiceKind>(c.text), c.kind);
    const std::string object = "{" + std::string(c.text) + ":null}";
    EXPECT_EQ(*json::from_text<SenderChoiceKind>(object), c.kind);
    EXPECT_EQ(*json::from_value<SenderChoiceKind>(*json::parse(object)), c.kind);
  }

  struct Refusal {
    std::string_view in;
    std::string text_want, value_want;
  };
  const std::vector<Refusal> refusals = {
      {R"("Keep")",
       "unknown variant `Keep`, expected one of `keep`, `yes`, `no` at line 1 column 6",
       "unknown variant `Keep`, expected one of `keep`, `yes`, `no`"},
      {R"({"maybe":null})",
       "unknown variant `maybe`, expected one of `keep`, `yes`, `no` at line 1 column 8",
       "unknown variant `maybe`, expected one of `keep`, `yes`, `no`"},
      {R"({})", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {R"({"yes":null,"no":null})", "expected value at line 1 column 11",
       "invalid value: map, expected map with a single key"},
      {R"({"yes":1})", "invalid type: integer `1`, expected unit at line 1 column 8",
       "invalid type: integer `1`, expected unit"},
      {R"(true)", "expected value at line 1 column 1",
       "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<SenderChoiceKind>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.text_want);
    auto r = json::from_value<SenderChoiceKind>(*json::parse(c.in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.value_want);
  }
}

// The members a sender-choice command carries, to show how its optional choice reads.
struct ChoiceFields {
  std::string account;
  std::string sender;
  std::optional<SenderChoiceKind> choice;
};
ORVEL_RECORD(ChoiceFields, account, sender, choice)

TEST(SenderChoiceKindJson, AnOptionalChoiceReadsNullAndAbsenceAsNone) {
  struct Case {
    std::string_view in;
    std::optional<SenderChoiceKind> want;
  };
  const std::vector<Case> cases = {
      {R"({"account":"a1","sender":" S@x "})", std::nullopt},
      {R"({"account":"a1","sender":"s","choice":null})", std::nullopt},
      {R"({"account":"a1","sender":"s","choice":"keep"})", SenderChoiceKind::Keep},
      {R"({"account":"a1","sender":"s","choice":{"no":null}})", SenderChoiceKind::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<ChoiceFields>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->choice, c.want);
    auto r = json::from_value<ChoiceFields>(*json::parse(c.in));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->choice, c.want);
  }
  EXPECT_EQ(
      json::from_text<ChoiceFields>(R"({"account":"a1","sender":"s","choice":1})").error().message,
      "expected value");
  EXPECT_EQ(
      json::from_value<ChoiceFields>(*json::parse(R"({"account":"a1","sender":"s","choice":[]})"))
          .error()
          .text(),
      "invalid type: sequence, expected string or map");
}

}  // namespace
}  // namespace orvel_api::answer
