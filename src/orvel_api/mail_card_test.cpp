// The JSON forms of the list card and of a person: every key written in
// order, the array form, and the refusals with their exact words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mail_card.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::mail {
namespace card_test {

namespace json = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::text_outcome;
using orvel_api::testing::value_outcome;

Card sample() {
  Card c;
  c.account = "a1";
  c.id = "c1";
  c.subject = "Lunch \"today\"";
  c.date = 1700000000000;
  c.category = "People";
  c.team = true;
  c.unread = true;
  c.starred = false;
  c.attachment = true;
  c.invite = false;
  c.messages = 3;
  c.sender = "Ann";
  c.preview = "see you\nat noon";
  c.sender_address = "ann@example.com";
  c.unread_count = 2;
  c.draft = false;
  c.basis = "rule";
  c.arrived_at = "me@example.com";
  return c;
}

constexpr std::string_view kSampleText =
    R"({"account":"a1","id":"c1","subject":"Lunch \"today\"","date":1700000000000,"category":"People",)"
    R"("team":true,"unread":true,"starred":false,"attachment":true,"invite":false,"messages":3,"sender":"Ann",)"
    R"("preview":"see you\nat noon","sender_address":"ann@example.com","unread_count":2,"draft":false,)"
    R"("basis":"rule","arrived_at":"me@example.com"})";

// The object form of a plain card without the members named in `drop`, with
// `more` (`"key":value` texts) added at the end.
std::string card_object(std::initializer_list<std::string_view> drop, std::string_view more = {}) {
  const std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"account", R"("a")"},   {"id", R"("c")"},         {"subject", R"("s")"},
      {"date", "1"},           {"category", R"("People")"}, {"team", "false"},
      {"unread", "false"},     {"starred", "false"},     {"attachment", "false"},
      {"invite", "false"},     {"messages", "1"},        {"sender", R"("Ann")"},
      {"preview", R"("p")"},   {"unread_count", "0"},    {"draft", "false"},
      {"basis", R"("")"}};
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
    out += v;
  }
  if (!more.empty()) {
    out += ',';
    out += more;
  }
  out += '}';
  return out;
}

TEST(MailCard, WritesEveryKeyInOrder) {
  const Card c = sample();
  EXPECT_EQ(json::to_text(c), kSampleText);
  // A value tree sorts the keys.
  EXPECT_TRUE(json::render(json::to_value(c)).starts_with(R"({"account":"a1","arrived_at":"me@example.com","attachment":true,)"));

  Card bare_card;
  bare_card.account = "a";
  bare_card.id = "c";
  EXPECT_EQ(json::to_text(bare_card),
            R"({"account":"a","id":"c","subject":"","date":0,"category":"","team":false,"unread":false,)"
            R"("starred":false,"attachment":false,"invite":false,"messages":0,"sender":"","preview":"",)"
            R"("sender_address":null,"unread_count":0,"draft":false,"basis":"","arrived_at":null})");
  EXPECT_EQ(json::debug_text(bare_card),
            R"(Card { account: "a", id: "c", subject: "", date: 0, category: "", team: false, unread: false, )"
            R"(starred: false, attachment: false, invite: false, messages: 0, sender: "", preview: "", )"
            R"(sender_address: None, unread_count: 0, draft: false, basis: "", arrived_at: None })");

  Card extreme = sample();
  extreme.date = std::numeric_limits<int64_t>::min();
  extreme.messages = std::numeric_limits<uint64_t>::max();
  extreme.unread_count = std::numeric_limits<uint64_t>::max();
  for (const Card& one : {c, bare_card, extreme}) {
    SCOPED_TRACE(json::to_text(one));
    auto t = json::from_text<Card>(json::to_text(one));
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, one);
    auto v = json::from_value<Card>(json::to_value(one));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, one);
  }
}

TEST(MailCard, Reads) {
  Card plain;
  plain.account = "a";
  plain.id = "c";
  plain.subject = "s";
  plain.date = 1;
  plain.category = "People";
  plain.messages = 1;
  plain.sender = "Ann";
  plain.preview = "p";
  Card with_addresses = plain;
  with_addresses.sender_address = "x@y";
  with_addresses.arrived_at = "me@y";
  Card earliest = plain;
  earliest.date = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    Card want;
  };
  const std::vector<Case> cases = {
      {card_object({}), plain},
      {card_object({}, R"("sender_address":null,"arrived_at":null)"), plain},
      {card_object({}, R"("sender_address":"x@y","arrived_at":"me@y")"), with_addresses},
      // Keys the card does not know are skipped, whatever they hold.
      {card_object({}, R"("color":[1,2],"more":{"a":[null]})"), plain},
      {card_object({"date"}, R"("date":-9223372036854775808)"), earliest},
      {R"(["a","c","s",1,"People",false,false,false,false,false,1,"Ann","p",null,0,false,"",null])", plain},
      {R"(["a","c","s",1,"People",false,false,false,false,false,1,"Ann","p","x@y",0,false,"","me@y"])",
       with_addresses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Card>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = orvel_api::testing::from_parsed<Card>(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(MailCard, Refusals) {
  struct Case {
    std::string in;
    std::string want;  // without the position that reading text adds
  };
  const std::vector<Case> cases = {
      {card_object({"account"}), "missing field `account`"},
      // Both missing: the earlier in table order is named.
      {card_object({"team", "unread"}), "missing field `team`"},
      {card_object({"unread_count"}), "missing field `unread_count`"},
      {card_object({"messages"}, R"("messages":-1)"), "invalid value: integer `-1`, expected u64"},
      {card_object({"messages"}, R"("messages":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {card_object({"date"}, R"("date":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {card_object({"starred"}, R"("starred":1)"), "invalid type: integer `1`, expected a boolean"},
      {card_object({"subject"}, R"("subject":null)"), "invalid type: null, expected a string"},
      {card_object({}, R"("sender_address":5)"), "invalid type: integer `5`, expected a string"},
      {R"(["a","c","s",1,"People",false,false,false,false,false,1,"Ann","p",null,0,false,""])",
       "invalid length 17, expected struct Card with 18 elements"},
      {"[]", "invalid length 0, expected struct Card with 18 elements"},
      {R"("card")", "invalid type: string \"card\", expected struct Card"},
      {"7", "invalid type: integer `7`, expected struct Card"},
      {"null", "invalid type: null, expected struct Card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(value_outcome<Card>(c.in), c.want);
    std::string t = text_outcome<Card>(c.in);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(bare(t), c.want);
  }
  // Too many values: refused from text and from a value tree.
  const std::string nineteen =
      R"(["a","c","s",1,"People",false,false,false,false,false,1,"Ann","p",null,0,false,"",null,1])";
  EXPECT_EQ(bare(text_outcome<Card>(nineteen)), "trailing characters");
  EXPECT_EQ(value_outcome<Card>(nineteen), "invalid length 19, expected fewer elements in array");
  // A key twice is refused from text; a value tree keeps the later one.
  const std::string twice = card_object({}, R"("id":"d")");
  EXPECT_EQ(bare(text_outcome<Card>(twice)), "duplicate field `id`");
  auto tree = orvel_api::testing::from_parsed<Card>(twice);
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(tree->id, "d");
}

TEST(MailPerson, Forms) {
  EXPECT_EQ(json::to_text(Person{"n", std::nullopt}), R"({"name":"n","address":null})");
  EXPECT_EQ(json::to_text(Person{"", "a@b"}), R"({"name":"","address":"a@b"})");
  EXPECT_EQ(json::debug_text(Person{"n", "a@b"}), R"(Person { name: "n", address: Some("a@b") })");
  EXPECT_EQ(json::debug_text(Person{"n", std::nullopt}), R"(Person { name: "n", address: None })");
  struct Case {
    std::string_view in;
    std::string want;  // "(read)" or the words of the refusal
    Person value;
  };
  const std::vector<Case> cases = {
      {R"({"name":"n"})", "(read)", {"n", std::nullopt}},
      {R"({"name":"n","address":null})", "(read)", {"n", std::nullopt}},
      {R"({"address":"x","name":"","x":[1]})", "(read)", {"", "x"}},
      {R"(["n",null])", "(read)", {"n", std::nullopt}},
      {R"(["n","a@b"])", "(read)", {"n", "a@b"}},
      {R"({"address":"x"})", "missing field `name`", {}},
      {R"(["n"])", "invalid length 1, expected struct Person with 2 elements", {}},
      {R"({"name":null})", "invalid type: null, expected a string", {}},
      {R"({"name":"n","address":false})", "invalid type: boolean `false`, expected a string", {}},
      {R"("n")", "invalid type: string \"n\", expected struct Person", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(value_outcome<Person>(c.in), c.want);
    EXPECT_EQ(bare(text_outcome<Person>(c.in)), c.want);
    if (c.want == "(read)") {
      EXPECT_EQ(*json::from_text<Person>(c.in), c.value);
      EXPECT_EQ(*orvel_api::testing::from_parsed<Person>(c.in), c.value);
    }
  }
  EXPECT_EQ(bare(text_outcome<Person>(R"({"name":"a","name":"b"})")), "duplicate field `name`");
  EXPECT_EQ(bare(text_outcome<Person>(R"(["n",null,null])")), "trailing characters");
  EXPECT_EQ(value_outcome<Person>(R"(["n",null,null])"), "invalid length 3, expected fewer elements in array");
}

}  // namespace card_test
}  // namespace orvel_api::mail
