// Conversation summaries, their participants and sign-in facts read from
// JSON text, bytes and parsed values, and written back.

#include "orvel_api/list_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::list {
namespace list_summary_test {

namespace cj = orvel_core::json;
using orvel_api::testing::expect_refusals;
using orvel_api::testing::expect_round_trips;

mail::Card card() {
  mail::Card c;
  c.account = "a1";
  c.id = "t9";
  c.subject = "Your code";
  c.date = 1765000000000;
  c.unread = true;
  return c;
}

const std::string kCard = cj::to_text(card());

// The members of a summary before `impostor`, each as "name":value.
std::vector<std::string> required_members() {
  return {R"("key":{"account":"a1","id":"t9"})",
          "\"facts\":" + kCard,
          R"("participants":"Ann, me")",
          R"("people":[{"name":"Ann Lee","address":"ann@example.com","me":false,"sender":true},)"
          R"({"name":"Me","address":null,"me":true,"sender":true}])",
          R"("lead":"Ann Lee")",
          R"("mailboxes":["a1:inbox"])",
          R"("fresh":true)"};
}

// The object of `members`, leaving out the one named `without`.
std::string object(const std::vector<std::string>& members, std::string_view without = {}) {
  std::string out = "{";
  for (const auto& m : members) {
    if (!without.empty() && m.starts_with("\"" + std::string(without) + "\"")) continue;
    out += (out.size() > 1 ? "," : "") + m;
  }
  return out + "}";
}

Summary summary() {
  Summary s;
  s.key = Key("a1", "t9");
  s.facts = card();
  s.participants = "Ann, me";
  s.people = {Participant{"Ann Lee", "ann@example.com", false, true},
              Participant{"Me", std::nullopt, true, true}};
  s.lead = "Ann Lee";
  s.mailboxes = {"a1:inbox"};
  s.fresh = true;
  return s;
}

TEST(ListSummary, WrittenWithEveryMemberAndNullsLast) {
  const auto members = required_members();
  EXPECT_EQ(cj::to_text(summary()),
            object(members).substr(0, object(members).size() - 1) +
                R"(,"impostor":null,"signin":null})");
  auto with = summary();
  with.people.assign(9, Participant{"P", std::nullopt, false, false});  // no limit when read
  with.impostor = reader::Impostor(reader::Impostor::Name{"Ann"});
  expect_round_trips(with);
  with.impostor.reset();
  with.signin = SignInFacts{"https://example.com/in", 1765000600000};
  expect_round_trips(with);
  EXPECT_EQ(cj::to_text(Participant{"Ann", std::nullopt, false, true}),
            R"({"name":"Ann","address":null,"me":false,"sender":true})");
  EXPECT_EQ(cj::to_text(SignInFacts{}), R"({"link":null,"expires":null})");
  expect_round_trips(SignInFacts{std::nullopt, -1});
}

TEST(ListSummary, SummaryReading) {
  auto members = required_members();
  const std::string array_head = R"([{"account":"a1","id":"t9"},)" + kCard +
                                 R"(,"Ann, me",[],"Ann Lee",["a1:inbox"],true)";
  expect_refusals<Summary>({
      {"the seven required members", object(members), ""},
      {"null impostor and signin", object(members).insert(1, R"("impostor":null,"signin":null,)"),
       ""},
      {"another member of any value", object(members).insert(1, R"("more":[{"x":null}],)"), ""},
      {"no lead", object(members, "lead"), "lead"},
      {"no mailboxes", object(members, "mailboxes"), "mailboxes"},
      {"a null lead", object(members, "lead").insert(1, R"("lead":null,)"), "invalid type"},
      {"people not an array", object(members, "people").insert(1, R"("people":{},)"),
       "invalid type"},
      {"fresh given twice", object(members).insert(1, R"("fresh":false,)"), "fresh", false},
      {"seven elements", array_head + "]", ""},
      {"nine elements", array_head + R"(,{"Name":{"usual":"Ann"}},null])", ""},
      {"six elements", R"([{"account":"a1","id":"t9"},)" + kCard + R"(,"",[],"",[]])",
       "invalid length"},
      {"ten elements", array_head + ",null,null,null]", "*"},
      {"a string", R"("summary")", "Summary"},
  });
  auto read = cj::from_text<Summary>(object(members));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, summary());
  auto from_array = cj::from_text<Summary>(array_head + "]");
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_FALSE(from_array->impostor);
  EXPECT_FALSE(from_array->signin);
}

TEST(ListSummary, ParticipantAndSignInReading) {
  expect_refusals<Participant>({
      {"without address", R"({"name":"Ann","me":false,"sender":true})", ""},
      {"the array form", R"(["Ann",null,false,true])", ""},
      {"no me", R"({"name":"Ann","address":null,"sender":true})", "me"},
      {"no name", R"({"address":"a@b","me":false,"sender":true})", "name"},
      {"sender as a number", R"({"name":"Ann","me":false,"sender":1})", "invalid type"},
      {"a short array", R"(["Ann",false,true])", "*"},
      {"a long array", R"(["Ann",null,false,true,1])", "*"},
      {"a number", "3", "Participant"},
  });
  expect_refusals<SignInFacts>({
      {"empty", "{}", ""},
      {"only a link", R"({"link":"https://example.com"})", ""},
      {"the array form", R"([null,5])", ""},
      {"expires not an integer", R"({"expires":1.5})", "*"},
      {"expires past the signed range", R"({"expires":9223372036854775808})", "*"},
      {"a link as a number", R"({"link":5})", "invalid type"},
      {"a three-element array", R"([null,5,1])", "*"},
  });
}

}  // namespace list_summary_test
}  // namespace orvel_api::list
