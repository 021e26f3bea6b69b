#include "orvel_core/list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_core::list {
namespace {

using mailbox::MailScope;
using orvel_domain::statics::keep;

TEST(Route, ReadsFromTextAndValue) {
  struct Case {
    std::string_view name;
    std::string_view in;
    Route want;
  };
  const std::vector<Case> cases = {
      {"the least route", R"({"scope":"Starred","all":false,"more":false,"open":[]})",
       Route{MailScope::Starred{}, std::nullopt, false, std::nullopt, false, {}}},
      {"every member and one unknown",
       R"({"scope":{"Mailbox":"acct:Work"},"stack":null,"all":true,"tab":"s1","more":false,
           "open":["receipts","social"],"extra":{"deep":[1,2,{"x":null}]}})",
       Route{MailScope::Mailbox{"acct:Work"},
             std::nullopt,
             true,
             Kept("s1"),
             false,
             {"receipts", "social"}}},
      {"members in another order",
       R"({"open":["b","a"],"more":true,"tab":null,"all":false,"stack":"news","scope":"Inboxes"})",
       Route{MailScope::Inboxes{}, Kept("news"), false, std::nullopt, true, {"b", "a"}}},
      {"the array form", R"(["Inboxes","promotions",false,null,true,["x"]])",
       Route{MailScope::Inboxes{}, Kept("promotions"), false, std::nullopt, true, {"x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = json::from_text<Route>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = json::from_value<Route>(*json::parse(c.in));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(Route, Refusals) {
  struct Case {
    std::string_view in;
    std::string text;
    std::string value;  // empty: the tree cannot show this (duplicates)
  };
  const std::vector<Case> cases = {
      {R"({"scope":"Inboxes","all":false,"more":false})",
       "missing field `open` at line 1 column 44", "missing field `open`"},
      {R"({"all":false,"more":false,"open":[]})", "missing field `scope` at line 1 column 36",
       "missing field `scope`"},
      {R"({"scope":"Inboxes","more":false,"open":[]})", "missing field `all` at line 1 column 42",
       "missing field `all`"},
      {R"({"scope":"Inboxes","all":false,"all":true,"more":false,"open":[]})",
       "duplicate field `all` at line 1 column 36", ""},
      {R"({"scope":"Inboxes","stack":5,"all":false,"more":false,"open":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 28",
       "invalid type: integer `5`, expected a string"},
      {R"({"scope":"Inboxes","all":"no","more":false,"open":[]})",
       "invalid type: string \"no\", expected a boolean at line 1 column 29",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"scope":"Inboxes","all":false,"more":false,"open":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 57",
       "invalid type: integer `1`, expected a string"},
      {R"({"scope":"inboxes","all":false,"more":false,"open":[]})",
       "unknown variant `inboxes`, expected one of `Inboxes`, `Starred`, `Mailbox` at line 1 "
       "column 18",
       "unknown variant `inboxes`, expected one of `Inboxes`, `Starred`, `Mailbox`"},
      {R"(["Inboxes",null,false,null,true])",
       "invalid length 5, expected struct Route with 6 elements at line 1 column 32", ""},
      {R"(["Inboxes",null,false,null,true,[],1])", "trailing characters at line 1 column 36",
       "invalid length 7, expected fewer elements in array"},
      {R"("Inboxes")", "invalid type: string \"Inboxes\", expected struct Route at line 1 column 9",
       "invalid type: string \"Inboxes\", expected struct Route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Route>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.text);
    if (c.value.empty()) continue;
    auto v = json::from_value<Route>(*json::parse(c.in));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.value);
  }
}

TEST(Route, TextsAreKept) {
  auto a = json::from_text<Route>(
      R"({"scope":"Inboxes","stack":"route-stack","all":false,"tab":"route-tab",
                                      "more":false,"open":["route-open"]})");
  auto b =
      json::from_text<Route>(R"(["Inboxes","route-stack",false,"route-tab",false,["route-open"]])");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stack->data(), keep("route-stack").data());
  EXPECT_EQ(a->stack->data(), b->stack->data());
  EXPECT_EQ(a->tab->data(), b->tab->data());
  EXPECT_EQ(a->open[0].data(), b->open[0].data());
  // A long text is cut to 128 bytes on reading.
  auto c = json::from_text<Route>(R"({"scope":"Inboxes","tab":")" + std::string(200, 'x') +
                                  R"(","all":false,"more":false,"open":[]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tab->size(), 128u);
}

TEST(Tab, WritesAllThreeMembersInOrder) {
  struct Case {
    Tab tab;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {Tab{"s1", "Feed", 3}, R"({"id":"s1","name":"Feed","unread":3})"},
      {Tab{"", "", 0}, R"({"id":"","name":"","unread":0})"},
      {Tab{"s2", "Caf\xc3\xa9 \"talk\"", 18446744073709551615ull},
       R"({"id":"s2","name":"Café \"talk\"","unread":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::to_text(c.tab), c.want);
    EXPECT_EQ(json::render(json::to_value(c.tab)), c.want);
    auto back = json::from_text<Tab>(c.want);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.tab);
  }
  EXPECT_EQ(json::to_text(std::vector<Tab>{}), "[]");
  EXPECT_EQ(json::to_text(std::vector<Tab>{{"a", "A", 1}, {"b", "B", 0}}),
            R"([{"id":"a","name":"A","unread":1},{"id":"b","name":"B","unread":0}])");
}

TEST(Tab, Reading) {
  struct Case {
    std::string_view in;
    std::string want;  // "(read)" or the error text from text
  };
  const std::vector<Case> cases = {
      {R"({"id":"s1","name":"Feed","unread":2,"colour":"red"})", "(read)"},
      {R"(["s1","Feed",2])", "(read)"},
      {R"({"unread":2,"name":"Feed","id":"s1"})", "(read)"},
      {R"({"id":"s1","name":"Feed"})", "missing field `unread` at line 1 column 25"},
      {R"({"name":"Feed","unread":2})", "missing field `id` at line 1 column 26"},
      {R"({"id":"s1","unread":2})", "missing field `name` at line 1 column 22"},
      {R"({"id":"s1","id":"s2","name":"Feed","unread":2})",
       "duplicate field `id` at line 1 column 15"},
      {R"({"id":"s1","name":"Feed","unread":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"id":1,"name":"Feed","unread":2})",
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"(["s1","Feed"])",
       "invalid length 2, expected struct Tab with 3 elements at line 1 column 13"},
      {R"(7)", "invalid type: integer `7`, expected struct Tab at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Tab>(c.in);
    EXPECT_EQ(t ? std::string("(read)") : t.error().text(), c.want);
    if (t) {
      EXPECT_EQ(*t, (Tab{"s1", "Feed", 2}));
      auto v = json::from_value<Tab>(*json::parse(c.in));
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, *t);
    }
  }
  auto missing = json::from_value<Tab>(*json::parse(R"({"id":"s1","name":"Feed"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `unread`");
}

TEST(Tab, SameIdGivesTheSameLastingText) {
  auto a = json::from_text<Tab>(R"({"id":"tab-same-id","name":"One","unread":0})");
  auto b = json::from_value<Tab>(*json::parse(R"({"id":"tab-same-id","name":"Two","unread":1})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id.data(), b->id.data());
}

}  // namespace
}  // namespace orvel_core::list
