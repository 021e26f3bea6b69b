// The rule, rule-run, autopilot, rule-match, follow-up and quiet records as
// JSON: the text they are written as, what reading fills in or refuses, and
// the answers that carry them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/followup.hpp"
#include "orvel_api/quiet.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_api/rules.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api {
namespace {

namespace cj = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::text_outcome;
using rules::Action;
using rules::Condition;

rules::Rule a_rule() {
  return {"r1", "When a newsletter arrives, archive it", {Condition::Kind{rules::MailKind::Newsletter}},
          {Action::Done{}}, std::nullopt, true, 3, 1700000000000};
}

constexpr std::string_view kRule =
    R"({"id":"r1","said":"When a newsletter arrives, archive it","when":[{"is":"kind","value":"newsletter"}],)"
    R"("then":[{"do":"done"}],"account":null,"on":true,"revision":3,"changed_ms":1700000000000})";

rules::RuleRun a_run() {
  return {9, "r1", {"a1", "c1"}, "Weekly", "news@shop.example", 1700000000001, {Action::Done{}}, false, true, 2};
}

constexpr std::string_view kRun =
    R"({"seq":9,"rule":"r1","key":{"account":"a1","id":"c1"},"subject":"Weekly","from":"news@shop.example",)"
    R"("at_ms":1700000000001,"did":[{"do":"done"}],"undone":false,"undoable":true,"conversations":2})";

followup::FollowUp on_draft() { return {"a1", std::nullopt, "d1", 5, 60, 4, "waiting", std::nullopt}; }

constexpr std::string_view kOnDraft =
    R"({"a":"a1","conversation":null,"draft":"d1","after_ms":5,"until_ms":60,"at_ms":4,"state":"waiting",)"
    R"("returned_ms":null})";

// The outcome of reading `in` as T, without the position.
template <class T>
std::string read_outcome(std::string_view in) {
  return bare(text_outcome<T>(in));
}

// `in` with the first `from` replaced by `to`.
std::string with(std::string_view in, std::string_view from, std::string_view to) {
  std::string out(in);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(RuleRecords, WriteEveryFieldInTableOrder) {
  EXPECT_EQ(cj::to_text(a_rule()), kRule);
  EXPECT_EQ(cj::to_text(a_run()), kRun);
  rules::Rule bare_rule{"r2", "", {}, {}, std::string("a1"), false, 0, 0};
  EXPECT_EQ(cj::to_text(bare_rule),
            R"({"id":"r2","said":"","when":[],"then":[],"account":"a1","on":false,"revision":0,"changed_ms":0})");
  EXPECT_EQ(cj::to_text(rules::Autopilot{}), R"({"rules":[],"runs":[]})");
  EXPECT_EQ(cj::to_text(rules::RuleMatches{{{"a1", "c1"}}, 120, 4000}),
            R"({"keys":[{"account":"a1","id":"c1"}],"total":120,"scanned":4000})");
}

TEST(RuleRecords, ReadBackEqual) {
  const rules::Autopilot page{{a_rule(), rules::Rule{"r2", "x", {}, {}, std::string("a1"), false, -1, 0}},
                              {a_run()}};
  auto p = cj::from_text<rules::Autopilot>(cj::to_text(page));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, page);
  const rules::RuleMatches m{{{"a1", "c1"}, {"a2", "c2"}}, 2, 2};
  auto back = cj::from_text<rules::RuleMatches>(cj::to_text(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // A rule with empty lists comes back with empty lists.
  rules::Rule empty = a_rule();
  empty.when.clear();
  empty.then.clear();
  auto e = cj::from_text<rules::Rule>(cj::to_text(empty));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(*e, empty);
}

TEST(RuleRecords, ReadingARuleBody) {
  struct Case {
    std::string in;
    std::string outcome;
  };
  const std::string no_account = with(kRule, R"("account":null,)", "");
  const std::vector<Case> cases = {
      {std::string(kRule), "(read)"},
      {no_account, "(read)"},
      {with(kRule, R"("id":"r1",)", R"("id":"r1","later":{"x":[1,null]},)"), "(read)"},
      {with(kRule, R"("on":true,)", ""), "missing field `on`"},
      {with(kRule, R"("revision":3,)", ""), "missing field `revision`"},
      {with(kRule, R"(,"changed_ms":1700000000000)", ""), "missing field `changed_ms`"},
      {with(with(kRule, R"("said":"When a newsletter arrives, archive it",)", ""), R"("on":true,)", ""),
       "missing field `said`"},
      {with(kRule, R"("id":"r1",)", R"("id":"r1","id":"r2",)"), "duplicate field `id`"},
      {with(kRule, R"("id":)", R"("ID":)"), "missing field `id`"},
      {R"(["r1","s",[]])", "invalid length 3, expected struct Rule with 8 elements"},
      {R"(["r1","s",[],[],null,true,1,2])", "(read)"},
      {R"(["r1","s",[],[],null,true,1,2,3])", "trailing characters"},
      {R"("r1")", R"(invalid type: string "r1", expected struct Rule)"},
      {std::string(kRule) + " \t\r\n", "(read)"},
      {std::string(kRule) + " x", "trailing characters"},
      {with(kRule, R"("revision":3)", R"("revision":"3")"), R"(invalid type: string "3", expected i64)"},
      {with(kRule, R"({"do":"done"})", R"({"do":"shred"})"), "(refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = read_outcome<rules::Rule>(c.in);
    if (c.outcome == "(refused)")
      EXPECT_NE(got, "(read)");
    else
      EXPECT_EQ(got, c.outcome);
  }
  auto r = cj::from_text<rules::Rule>(no_account);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->account);
  // A field of another name is gone the next time the rule is written.
  auto later = cj::from_text<rules::Rule>(with(kRule, R"("id":"r1",)", R"("id":"r1","later":1,)"));
  ASSERT_TRUE(later);
  EXPECT_EQ(cj::to_text(*later), kRule);
}

TEST(RuleRecords, ReadingARuleRun) {
  const std::string no_count = with(kRun, R"(,"conversations":2)", "");
  EXPECT_EQ(read_outcome<rules::RuleRun>(no_count), "(read)");
  EXPECT_EQ(cj::from_text<rules::RuleRun>(no_count)->conversations, 0u);
  EXPECT_EQ(read_outcome<rules::RuleRun>(with(kRun, R"("conversations":2)", R"("conversations":null)")),
            "invalid type: null, expected u64");
  const std::string nine = R"([1,"r",{"account":"a","id":"c"},"s","f",2,[],false,true])";
  EXPECT_EQ(read_outcome<rules::RuleRun>(nine), "(read)");
  EXPECT_EQ(read_outcome<rules::RuleRun>(R"([1,"r",{"account":"a","id":"c"},"s","f",2,[],false])"),
            "invalid length 8, expected struct RuleRun with 10 elements");
  EXPECT_EQ(read_outcome<rules::RuleRun>(R"([1,"r",{"account":"a","id":"c"},"s","f",2,[],false,true,1,0])"),
            "trailing characters");
  EXPECT_EQ(read_outcome<rules::RuleRun>(with(kRun, R"("key":{"account":"a1","id":"c1"})", R"("key":"c1")")),
            R"(invalid type: string "c1", expected struct Key)");
  EXPECT_EQ(read_outcome<rules::RuleRun>("true"), "invalid type: boolean `true`, expected struct RuleRun");
}

TEST(RuleRecords, ReadingThePageAndTheMatches) {
  EXPECT_EQ(read_outcome<rules::Autopilot>(R"({"rules":[]})"), "missing field `runs`");
  EXPECT_EQ(read_outcome<rules::Autopilot>(R"([[]])"), "invalid length 1, expected struct Autopilot with 2 elements");
  EXPECT_EQ(read_outcome<rules::Autopilot>("null"), "invalid type: null, expected struct Autopilot");
  EXPECT_EQ(read_outcome<rules::RuleMatches>(R"({"keys":[],"total":0})"), "missing field `scanned`");
  EXPECT_EQ(read_outcome<rules::RuleMatches>(R"([[],0])"),
            "invalid length 2, expected struct RuleMatches with 3 elements");
  EXPECT_EQ(read_outcome<rules::RuleMatches>(R"({"keys":[],"total":-1,"scanned":0})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_outcome<rules::RuleMatches>("[]"), "invalid length 0, expected struct RuleMatches with 3 elements");
}

TEST(RuleRecords, ConditionsAndActions) {
  using orvel_api::testing::expect_refusals;
  // Each reads to the record given, which writes back as `out`.
  struct Case {
    std::string in;
    Condition want;
    std::string out;
  };
  const std::vector<Case> reads = {
      {R"({"is":"list"})", Condition::List{}, R"({"is":"list"})"},
      {R"({"is":"list","value":null})", Condition::List{}, R"({"is":"list"})"},
      {R"({"is":"from","value":""})", Condition::From{""}, R"({"is":"from","value":""})"},
      {R"({"value":"invoice","is":"subject"})", Condition::Subject{"invoice"}, R"({"is":"subject","value":"invoice"})"},
      {R"({"is":"subject","note":1,"value":"invoice"})", Condition::Subject{"invoice"},
       R"({"is":"subject","value":"invoice"})"},
      {R"({"is":"kind","value":"newsletter"})", Condition::Kind{rules::MailKind::Newsletter},
       R"({"is":"kind","value":"newsletter"})"},
      {R"({"is":"kind","value":{"social":null}})", Condition::Kind{rules::MailKind::Social},
       R"({"is":"kind","value":"social"})"},
      {R"({"is":{"words":null},"value":"offer"})", Condition::Words{"offer"}, R"({"is":"words","value":"offer"})"},
      {R"(["attachment",null])", Condition::Attachment{}, R"({"is":"attachment"})"},
      {R"({"is":"to","value":" \"a\"\\ \u00e9 "})", Condition::To{" \"a\"\\ \u00e9 "},
       R"({"is":"to","value":" \"a\"\\ )" "\u00e9" R"( "})"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.in);
    auto r = cj::from_text<Condition>(c.in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(cj::to_text(*r), c.out);
    EXPECT_EQ(cj::render(cj::to_value(*r)), c.out);
  }
  auto done = cj::from_text<Action>(R"({"do":"done","value":null})");
  ASSERT_TRUE(done);
  EXPECT_EQ(cj::to_text(*done), R"({"do":"done"})");
  EXPECT_EQ(cj::to_text(Action(Action::Remind{"monday"})), R"({"do":"remind","value":"monday"})");
  EXPECT_EQ(cj::to_text(rules::MailKind::Promotion), R"("promotion")");

  expect_refusals<Condition>({
      {"list with true", R"({"is":"list","value":true})", "*"},
      {"list with an object", R"({"is":"list","value":{}})", "*"},
      {"from without value", R"({"is":"from"})", "missing field `value`"},
      {"a tag in capitals", R"({"is":"Subject","value":"invoice"})",
       "unknown variant `Subject`, expected one of `from`, `to`, `subject`, `words`, `kind`, `list`, `attachment`"},
      {"a kind in capitals", R"({"is":"kind","value":"Newsletter"})",
       "unknown variant `Newsletter`, expected one of `person`, `receipt`, `delivery`, `newsletter`, "
       "`notification`, `promotion`, `social`"},
      {"the tag twice", R"({"is":"subject","value":"a","is":"subject"})", "duplicate field `is`", false},
      {"the value twice", R"({"is":"subject","value":"a","value":"b"})", "duplicate field `value`", false},
      {"no tag", R"({})", "missing field `is`"},
      {"only a value", R"({"value":"x"})", "missing field `is`"},
      {"a number for a text", R"({"is":"from","value":1})", "*"},
      {"null for a text", R"({"is":"from","value":null})", "*"},
      {"a bare string", R"("list")", "*"},
      {"a number", "1", "*"},
      {"null", "null", "*"},
      {"an array of three", R"(["from","x",null])", "*"},
  });
  expect_refusals<Action>({
      {"remind without value", R"({"do":"remind"})", "missing field `value`"},
      {"label with null", R"({"do":"label","value":null})", "*"},
      {"star alone in an array", R"(["star"])", "*"},
      {"an unknown action", R"({"do":"shred"})",
       "unknown variant `shred`, expected one of `label`, `done`, `star`, `read`, `remind`"},
      {"a boolean", "true", "*"},
  });
}

TEST(RuleRecords, ReadingsAndMatches) {
  using orvel_api::testing::expect_refusals;
  using orvel_api::testing::expect_round_trips;
  const rules::Reading blank{};
  EXPECT_EQ(cj::to_text(blank), R"({"when":[],"then":[],"unread":[]})");
  const rules::Reading r{{Condition::Kind{rules::MailKind::Newsletter}}, {Action::Done{}}, {"or \"x\" \\ \u00e9"}};
  EXPECT_EQ(cj::render(cj::to_value(r)),
            R"({"then":[{"do":"done"}],"unread":["or \"x\" \\ )" "\u00e9" R"("],"when":[{"is":"kind","value":"newsletter"}]})");
  expect_round_trips(r);
  const rules::RuleMatches m{{{"a1", "c1"}}, 120, 2000};
  EXPECT_EQ(cj::render(cj::to_value(m)), R"({"keys":[{"account":"a1","id":"c1"}],"scanned":2000,"total":120})");
  expect_round_trips(m);
  expect_refusals<rules::Reading>({
      {"keys in another order and an extra key", R"({"unread":[],"x":{},"then":[],"when":[]})", ""},
      {"no unread", R"({"when":[],"then":[]})", "missing field `unread`"},
      {"an unread number", R"({"when":[],"then":[],"unread":[1]})", "*"},
      {"an array of three", R"([[],[],["x"]])", ""},
      {"an array of two", R"([[],[]])", "invalid length 2, expected struct Reading with 3 elements", false},
      {"a string", R"("x")", "expected struct Reading"},
  });
  expect_refusals<rules::RuleMatches>({
      {"total twice", R"({"keys":[],"total":1,"total":2,"scanned":3})", "duplicate field `total`", false},
      {"a negative scanned", R"({"keys":[],"total":1,"scanned":-1})", "*"},
      {"a fraction", R"({"keys":[],"total":1,"scanned":1.5})", "*"},
      {"a null total", R"({"keys":[],"total":null,"scanned":1})", "*"},
      {"the largest count", R"({"keys":[],"total":18446744073709551615,"scanned":0})", ""},
  });
}

TEST(QuietRecords, WriteEveryFieldInTableOrder) {
  EXPECT_EQ(cj::to_text(on_draft()), kOnDraft);
  const followup::FollowUp on_conversation{"a1", "c1", std::nullopt, 5, 60, 4, "returned", 61};
  EXPECT_EQ(cj::to_text(on_conversation),
            R"({"a":"a1","conversation":"c1","draft":null,"after_ms":5,"until_ms":60,"at_ms":4,)"
            R"("state":"returned","returned_ms":61})");
  EXPECT_EQ(cj::to_text(quiet::Quiet{}), R"({"muted":[],"blocked":[]})");
  const quiet::Quiet page{{{"a1", "c1", 7}}, {{"x@y.example", "", 8}}};
  EXPECT_EQ(cj::to_text(page), R"({"muted":[{"a":"a1","conversation":"c1","at_ms":7}],)"
                               R"("blocked":[{"address":"x@y.example","name":"","at_ms":8}]})");
  // A parsed value holds its keys sorted by name.
  EXPECT_EQ(cj::render(cj::to_value(page)), R"({"blocked":[{"address":"x@y.example","at_ms":8,"name":""}],)"
                                            R"("muted":[{"a":"a1","at_ms":7,"conversation":"c1"}]})");
  EXPECT_EQ(cj::render(cj::to_value(on_draft())),
            R"({"a":"a1","after_ms":5,"at_ms":4,"conversation":null,"draft":"d1","returned_ms":null,)"
            R"("state":"waiting","until_ms":60})");
  auto back = cj::from_text<quiet::Quiet>(cj::to_text(page));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, page);
  auto f = cj::from_text<followup::FollowUp>(cj::to_text(on_conversation));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*f, on_conversation);
}

TEST(QuietRecords, Reading) {
  struct Case {
    std::string in;
    std::string outcome;
  };
  const std::vector<Case> follow = {
      {R"({"a":"a1","after_ms":5,"until_ms":60,"at_ms":4,"state":"waiting"})", "(read)"},
      {R"({"a":"a1","after_ms":5,"until_ms":60,"at_ms":4})", "missing field `state`"},
      {R"({"until_ms":60,"at_ms":4,"state":"waiting"})", "missing field `a`"},
      {with(kOnDraft, R"("a":"a1",)", R"("a":"a1","next":[{}],)"), "(read)"},
      {R"(["a1",null,"d1",5,60,4,"waiting",null])", "(read)"},
      {R"(["a1",null,"d1",5,60,4,"waiting"])", "invalid length 7, expected struct FollowUp with 8 elements"},
      {R"(["a1",null,"d1",5,60,4,"waiting",null,1])", "trailing characters"},
      {R"(7)", "invalid type: integer `7`, expected struct FollowUp"},
  };
  for (const auto& c : follow) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_outcome<followup::FollowUp>(c.in), c.outcome);
  }
  auto few = cj::from_text<followup::FollowUp>(follow[0].in);
  ASSERT_TRUE(few);
  EXPECT_FALSE(few->conversation);
  EXPECT_FALSE(few->draft);
  EXPECT_FALSE(few->returned_ms);

  const std::vector<Case> quiet = {
      {R"({"muted":[],"blocked":[{"address":"x@y","name":null,"at_ms":1}]})", "invalid type: null, expected a string"},
      {R"({"muted":[{"a":"a1","conversation":"c1","at_ms":1.5}],"blocked":[]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"muted":[{"at_ms":"1","a":"a1","conversation":"c1"}],"blocked":[]})", R"(invalid type: string "1", expected i64)"},
      {R"({"blocked":[],"muted":[{"x":0,"at_ms":1,"conversation":"c1","a":"a1"},["a1","c2",1]]})", "(read)"},
      {R"({"muted":[]})", "missing field `blocked`"},
      {R"({"muted":[],"blocked":[{"address":"x@y","at_ms":1}]})", "missing field `name`"},
      {R"({"muted":[],"blocked":[{"address":"x@y","address":"z@y","name":"","at_ms":1}]})",
       "duplicate field `address`"},
      {R"({"muted":[["a1","c1"]],"blocked":[]})", "invalid length 2, expected struct Muted with 3 elements"},
      {R"({"muted":[],"blocked":[["x@y","",1]]})", "(read)"},
      {R"({"muted":[],"blocked":["x@y"]})", R"(invalid type: string "x@y", expected struct Blocked)"},
      {R"([[]])", "invalid length 1, expected struct Quiet with 2 elements"},
      {R"(["x",[]])", R"(invalid type: string "x", expected a sequence)"},
      {R"("x")", R"(invalid type: string "x", expected struct Quiet)"},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(read_outcome<quiet::Quiet>(c.in), c.outcome);
  }
}

TEST(QuietRecords, AnswersCarryThemUnderTheirNames) {
  using answer::Answer;
  const auto text = [](const Answer& a) {
    auto t = answer::to_text(a);
    return t ? *t : std::string("(not written)");
  };
  EXPECT_EQ(text(Answer(Answer::FollowUps{{}})), R"({"FollowUps":[]})");
  EXPECT_EQ(text(Answer(Answer::FollowUps{{on_draft(), on_draft()}})),
            "{\"FollowUps\":[" + std::string(kOnDraft) + "," + std::string(kOnDraft) + "]}");
  EXPECT_EQ(text(Answer(Answer::Quiet{{}})), R"({"Quiet":{"muted":[],"blocked":[]}})");
  EXPECT_EQ(text(Answer(Answer::RuleMatches{{{}, 0, 0}})), R"({"RuleMatches":{"keys":[],"total":0,"scanned":0}})");
  const Answer page(Answer::Autopilot{{{a_rule()}, {a_run()}}});
  EXPECT_EQ(text(page),
            "{\"Autopilot\":{\"rules\":[" + std::string(kRule) + "],\"runs\":[" + std::string(kRun) + "]}}");
  for (const Answer& a : {page, Answer(Answer::FollowUps{{on_draft()}}), Answer(Answer::Quiet{{}})}) {
    const std::string written = text(a);
    SCOPED_TRACE(written);
    auto back = answer::answer_from_text(written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, a);
  }
}

}  // namespace
}  // namespace orvel_api
