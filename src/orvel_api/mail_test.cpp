#include "orvel_api/mail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <optional>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::mail {
namespace {

namespace json = orvel_core::json;

TEST(MailUnsubscribe, WritesEveryMemberAndTreesSorted) {
  const Unsubscribe u{
      {}, {UnsubscribeMail{"x", "unsubscribe", ""}}, false, std::nullopt, std::nullopt};
  EXPECT_EQ(
      json::to_text(u),
      R"({"https":[],"mailto":[{"to":"x","subject":"unsubscribe","body":""}],"one_click":false,"done_ms":null,"done_how":null})");
  EXPECT_EQ(
      json::render(json::to_value(u)),
      R"({"done_how":null,"done_ms":null,"https":[],"mailto":[{"body":"","subject":"unsubscribe","to":"x"}],"one_click":false})");
  const Unsubscribe done{{"https://l.example/u"}, {}, true, 0, "oneClick"};
  EXPECT_EQ(
      json::to_text(done),
      R"({"https":["https://l.example/u"],"mailto":[],"one_click":true,"done_ms":0,"done_how":"oneClick"})");
  EXPECT_EQ(
      json::debug_text(u),
      R"(Unsubscribe { https: [], mailto: [UnsubscribeMail { to: "x", subject: "unsubscribe", body: "" }], one_click: false, done_ms: None, done_how: None })");
  for (const Unsubscribe& one : {u, done}) {
    EXPECT_EQ(*json::from_text<Unsubscribe>(json::to_text(one)), one);
    EXPECT_EQ(*json::from_value<Unsubscribe>(json::to_value(one)), one);
  }
}

TEST(MailUnsubscribe, Reads) {
  struct Case {
    std::string_view in;
    Unsubscribe want;
  };
  const std::vector<Case> cases = {
      {R"({"https":["x"],"mailto":[],"one_click":true})",
       {{"x"}, {}, true, std::nullopt, std::nullopt}},
      {R"({"https":["x"],"mailto":[],"one_click":true,"done_ms":null,"done_how":null,"more":{}})",
       {{"x"}, {}, true, std::nullopt, std::nullopt}},
      {R"([["x"],[],false,null,null])", {{"x"}, {}, false, std::nullopt, std::nullopt}},
      // 0 is a moment (the epoch), not absence.
      {R"({"done_ms":0,"https":[],"mailto":[["t","s","b"]],"one_click":false,"done_how":"mail"})",
       {{}, {UnsubscribeMail{"t", "s", "b"}}, false, 0, "mail"}},
      {R"({"https":[],"mailto":[{"to":"x","subject":"","body":"","cc":"y"}],"one_click":false,"done_ms":-9223372036854775808})",
       {{}, {UnsubscribeMail{"x", "", ""}}, false, INT64_MIN, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Unsubscribe>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<Unsubscribe>(*v);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(MailUnsubscribe, Refusals) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"https":[],"mailto":[]})", "missing field `one_click`"},
      {R"({"https":[],"mailto":[{"to":"x","subject":""}],"one_click":true})",
       "missing field `body`"},
      {R"([["x"],[],false])", "invalid length 3, expected struct Unsubscribe with 5 elements"},
      {R"(["x",[],false,null,null])", "invalid type: string \"x\", expected a sequence"},
      {R"({"https":[],"mailto":[["t","s"]],"one_click":true})",
       "invalid length 2, expected struct UnsubscribeMail with 3 elements"},
      {R"({"https":[],"mailto":[],"one_click":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"https":[],"mailto":[],"one_click":true,"done_ms":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"https":[],"mailto":[],"one_click":true,"done_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("x")", "invalid type: string \"x\", expected struct Unsubscribe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<Unsubscribe>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // Text adds the position to the same words.
    auto t = json::from_text<Unsubscribe>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, c.want);
    EXPECT_GT(t.error().line, 0u);
  }
  auto twice =
      json::from_text<Unsubscribe>(R"({"https":[],"https":[],"mailto":[],"one_click":true})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `https`");
  auto long_array = json::parse(R"([[],[],false,null,null,1])");
  ASSERT_TRUE(long_array);
  auto r = json::from_value<Unsubscribe>(*long_array);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid length 6, expected fewer elements in array");
}

// A sender group's means: (message id, conversation id, means), or null.
TEST(MailUnsubscribe, SenderGroupTriple) {
  using Triple = std::optional<std::tuple<std::string, std::string, Unsubscribe>>;
  const Triple t{{"m1", "c1", Unsubscribe{{"x"}, {}, true, std::nullopt, std::nullopt}}};
  const std::string text =
      R"(["m1","c1",{"https":["x"],"mailto":[],"one_click":true,"done_ms":null,"done_how":null}])";
  EXPECT_EQ(json::to_text(t), text);
  EXPECT_EQ(json::to_text(Triple{}), "null");
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {text, "(read)"},
      {"null", "(read)"},
      {R"(["m1","c1",[["x"],[],true,null,null]])", "(read)"},
      {R"(["m1","c1"])", "invalid length 2, expected a tuple of size 3"},
      {R"(["m1",2,{"https":[],"mailto":[],"one_click":false}])", "invalid type: integer `2`, expected a string"},
      {R"(["m1","c1",{"https":[],"mailto":[]}])", "missing field `one_click`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = json::from_text<Triple>(c.in);
    std::string got = r ? "(read)" : r.error().message;
    EXPECT_EQ(got, c.want);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto rv = json::from_value<Triple>(*v);
    EXPECT_EQ(rv ? "(read)" : rv.error().text(), c.want);
  }
  EXPECT_EQ(*json::from_text<Triple>(text), t);
  EXPECT_FALSE(*json::from_text<Triple>("null"));
}

// The mail target read on its own.
TEST(MailUnsubscribe, MailTargetOnItsOwn) {
  struct Case {
    std::string_view in;
    std::string want;  // "(read)" or the words from a tree and from text
  };
  const std::vector<Case> targets = {
      {R"({"to":"x","subject":""})", "missing field `body`"},
      {R"({"to":"x","subject":"","body":"","cc":"y"})", "(read)"},
      {R"(["x","",""])", "(read)"},
      {R"(["x",""])", "invalid length 2, expected struct UnsubscribeMail with 3 elements"},
      {R"({"to":null,"subject":"","body":""})", "invalid type: null, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct UnsubscribeMail"},
  };
  for (const auto& c : targets) {
    SCOPED_TRACE(c.in);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v);
    auto r = json::from_value<UnsubscribeMail>(*v);
    EXPECT_EQ(r ? "(read)" : r.error().text(), c.want);
    auto t = json::from_text<UnsubscribeMail>(c.in);
    EXPECT_EQ(t ? "(read)" : t.error().message, c.want);
  }
  auto twice = json::from_text<UnsubscribeMail>(R"({"to":"x","to":"y","subject":"","body":""})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `to`");
  auto long_array = json::parse(R"(["x","","",""])");
  ASSERT_TRUE(long_array);
  auto r = json::from_value<UnsubscribeMail>(*long_array);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid length 4, expected fewer elements in array");
}

}  // namespace
}  // namespace orvel_api::mail
