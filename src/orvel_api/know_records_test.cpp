// Answered questions, their sources, briefing items and the answers to
// knowledge requests: written as JSON and read back from text, bytes and
// parsed values.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/know.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::know {
namespace know_records_test {

namespace cj = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::expect_round_trips;
using orvel_api::testing::from_parsed;
using orvel_api::testing::outcome;
using orvel_api::testing::text_outcome;

// ---- fixtures ----

list::Summary row() {
  list::Summary s;
  s.key = list::Key("a1", "t9");
  s.facts.account = "a1";
  s.facts.id = "t9";
  s.facts.subject = "Quarterly review";
  s.facts.date = 1765000000000;
  s.participants = "Ann, me";
  s.people = {list::Participant{"Ann Lee", "ann@example.com", false, true}};
  s.lead = "Ann Lee";
  s.mailboxes = {"a1:inbox"};
  s.fresh = true;
  return s;
}

const std::string kRow = cj::to_text(row());

Source source() {
  return Source{row(), "m7", "Ann Lee", 1765000000000, "The review is on Friday at 10."};
}

const std::string kSource = R"({"row":)" + kRow +
                            R"(,"message":"m7","from":"Ann Lee","date_ms":1765000000000,)"
                            R"("passage":"The review is on Friday at 10."})";

Asked answered() {
  Asked a;
  a.question = "when is the review?";
  a.sources = {source(), source()};
  a.sources[1].message = "m8";
  a.answer = "The review is on Friday at 10.";
  a.cites = {0};
  a.written = false;
  a.can_write = true;
  return a;
}

Asked unanswered() {
  Asked a;
  a.question = "q";
  return a;
}

Named named() {
  return Named{list::Key("a1", "t9"), "Ann Lee", "Quarterly review", 1765000000000};
}

constexpr std::string_view kNamed =
    R"({"key":{"account":"a1","id":"t9"},"who":"Ann Lee","subject":"Quarterly review","at_ms":1765000000000})";

Morning morning() {
  Morning m;
  m.overnight = {named(), named()};
  m.overnight[1].who = "bob@example.com";
  m.overnight_total = 51;
  m.today = {named()};
  m.back = {};
  m.waiting = {named()};
  m.waiting_total = 1;
  return m;
}

// A read that must give `want` from text, bytes and a parsed value.
template <class T>
void expect_reads_everywhere(std::string_view in, const T& want) {
  SCOPED_TRACE(in);
  auto t = cj::from_text<T>(in);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, want);
  auto b = cj::from_bytes<T>(in);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, want);
  auto v = from_parsed<T>(in);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, want);
}

// One refused input: the message from text and bytes (without its position,
// which must be there) and from a parsed value ("" for the same message,
// "(read)" when the parsed value reads); "*" stands for any refusal.
struct Refusal {
  std::string name;
  std::string in;
  std::string text;
  std::string value;
};

template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.in);
    const std::string t = text_outcome<T>(c.in);
    EXPECT_NE(t, "(read)");
    if (c.text != "*") {
      EXPECT_EQ(bare(t), c.text);
    }
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    const std::string v = outcome(from_parsed<T>(c.in));
    const std::string& want = c.value.empty() ? c.text : c.value;
    if (want == "*") {
      EXPECT_NE(v, "(read)");
    } else {
      EXPECT_EQ(v, want);
    }
    EXPECT_EQ(v.find(" at line "), std::string::npos) << v;
  }
}

// ---- answered questions, sources and briefing items ----

TEST(KnowRecords, WrittenCompactWithEveryMemberInOrder) {
  EXPECT_EQ(cj::to_text(source()), kSource);
  EXPECT_EQ(cj::to_text(named()), kNamed);
  EXPECT_EQ(
      cj::to_text(unanswered()),
      R"({"question":"q","sources":[],"answer":null,"cites":[],"written":false,"can_write":false})");
  EXPECT_EQ(
      cj::to_text(answered()),
      R"({"question":"when is the review?","sources":[)" + kSource + "," +
          [] {
            std::string s = kSource;
            s.replace(s.find(R"("m7")"), 4, R"("m8")");
            return s;
          }() +
          R"(],"answer":"The review is on Friday at 10.","cites":[0],"written":false,"can_write":true})");
  // The in-memory value holds the same members, null and empty lists included.
  const cj::Value v = cj::to_value(unanswered());
  EXPECT_EQ(
      cj::to_text(v),
      R"({"answer":null,"can_write":false,"cites":[],"question":"q","sources":[],"written":false})");
}

TEST(KnowRecords, RoundTrips) {
  Asked written = answered();
  written.answer = "Friday at 10 [1], with Ann.";
  written.cites = {1, 0};
  written.written = true;
  written.can_write = false;
  Asked silent = answered();
  silent.answer.reset();
  silent.cites.clear();
  silent.written = true;  // a written answer may cite nothing
  Asked extremes = unanswered();
  extremes.question = "\u00E9t\u00E9 \"quoted\"\n\ttab";
  extremes.cites = {0, UINT64_MAX};
  extremes.sources = {source()};
  extremes.sources[0].date_ms = INT64_MIN;
  for (const Asked& a : {answered(), unanswered(), written, silent, extremes}) {
    SCOPED_TRACE(cj::to_text(a));
    expect_round_trips(a);
  }
  expect_round_trips(source());
  Named far = named();
  far.at_ms = INT64_MAX;
  far.who = "";
  for (const Named& n : {named(), far}) expect_round_trips(n);
}

TEST(KnowRecords, AnAbsentAnswerReadsAsNone) {
  const Asked none = unanswered();
  expect_reads_everywhere<Asked>(
      R"({"question":"q","sources":[],"answer":null,"cites":[],"written":false,"can_write":false})",
      none);
  expect_reads_everywhere<Asked>(
      R"({"question":"q","sources":[],"cites":[],"written":false,"can_write":false})", none);
}

TEST(KnowRecords, MembersInAnyOrderAndOthersSkipped) {
  Asked want = unanswered();
  want.answer = "yes";
  want.written = true;
  expect_reads_everywhere<Asked>(
      R"({"can_write":false,"written":true,"cites":[],"answer":"yes","sources":[],"question":"q"})",
      want);
  for (std::string_view extra : {"null", "1.5", R"("x")", "[1,{}]", R"({"question":5})", "true"}) {
    const std::string in = R"({"question":"q","sources":[],"answer":"yes","extra":)" +
                           std::string(extra) + R"(,"cites":[],"written":true,"can_write":false})";
    expect_reads_everywhere<Asked>(in, want);
  }
  Source s = source();
  const std::string reordered =
      R"({"passage":"The review is on Friday at 10.","date_ms":1765000000000,)"
      R"("from":"Ann Lee","message":"m7","more":[],"row":)" +
      kRow + "}";
  expect_reads_everywhere<Source>(reordered, s);
  expect_reads_everywhere<Named>(
      R"({"at_ms":1765000000000,"subject":"Quarterly review","who":"Ann Lee","k":1,"key":{"account":"a1","id":"t9"}})",
      named());
}

TEST(KnowRecords, ArrayForm) {
  expect_reads_everywhere<Asked>(R"(["q",[],null,[],false,false])", unanswered());
  Asked with = unanswered();
  with.sources = {source()};
  with.answer = "a";
  with.cites = {0};
  with.can_write = true;
  expect_reads_everywhere<Asked>(R"(["q",[)" + kSource + R"(],"a",[0],false,true])", with);
  expect_reads_everywhere<Source>(
      R"([)" + kRow + R"(,"m7","Ann Lee",1765000000000,"The review is on Friday at 10."])",
      source());
  expect_reads_everywhere<Named>(R"([["a1","t9"],"Ann Lee","Quarterly review",1765000000000])",
                                 named());
}

TEST(KnowRecords, Refusals) {
  const std::string six =
      R"("sources":[],"answer":null,"cites":[],"written":false,"can_write":false)";
  expect_refusals<Asked>({
      {"no cites",
       R"({"question":"q","sources":[],"answer":null,"written":false,"can_write":false})",
       "missing field `cites`", ""},
      {"neither sources nor cites",
       R"({"question":"q","answer":null,"written":false,"can_write":false})",
       "missing field `sources`", ""},
      {"no written", R"({"question":"q","sources":[],"cites":[],"can_write":false})",
       "missing field `written`", ""},
      {"no can_write", R"({"question":"q","sources":[],"cites":[],"written":false})",
       "missing field `can_write`", ""},
      {"empty", "{}", "missing field `question`", ""},
      {"question twice", R"({"question":"a","question":"b",)" + six + "}",
       "duplicate field `question`", "(read)"},
      {"answer twice, first null",
       R"({"question":"q","sources":[],"answer":null,"answer":"x","cites":[],"written":false,"can_write":false})",
       "duplicate field `answer`", "(read)"},
      {"one element", R"(["q"])", "invalid length 1, expected struct Asked with 6 elements", ""},
      {"answer left out of the array", R"(["q",[],[],false,false])", "*", ""},
      {"five elements", R"(["q",[],null,[],false])",
       "invalid length 5, expected struct Asked with 6 elements", ""},
      {"empty array", "[]", "invalid length 0, expected struct Asked with 6 elements", ""},
      {"number", "5", "invalid type: integer `5`, expected struct Asked", ""},
      {"text", R"("q")", R"(invalid type: string "q", expected struct Asked)", ""},
      {"null", "null", "invalid type: null, expected struct Asked", ""},
      {"negative cite",
       R"({"question":"q","sources":[],"answer":null,"cites":[-1],"written":false,"can_write":false})",
       "invalid value: integer `-1`, expected u64", ""},
      {"fractional cite",
       R"({"question":"q","sources":[],"answer":null,"cites":[1.5],"written":false,"can_write":false})",
       "invalid type: floating point `1.5`, expected u64", ""},
      {"cite as text",
       R"({"question":"q","sources":[],"answer":null,"cites":["0"],"written":false,"can_write":false})",
       R"(invalid type: string "0", expected u64)", ""},
      {"cite beyond 64 bits",
       R"({"question":"q","sources":[],"answer":null,"cites":[18446744073709551616],"written":false,"can_write":false})",
       "*", "*"},
      {"flag as text",
       R"({"question":"q","sources":[],"answer":null,"cites":[],"written":"false","can_write":false})",
       R"(invalid type: string "false", expected a boolean)", ""},
      {"flag as number",
       R"({"question":"q","sources":[],"answer":null,"cites":[],"written":false,"can_write":0})",
       "invalid type: integer `0`, expected a boolean", ""},
      {"answer as number",
       R"({"question":"q","sources":[],"answer":5,"cites":[],"written":false,"can_write":false})",
       "invalid type: integer `5`, expected a string", ""},
      {"question null", R"({"question":null,)" + six + "}", "invalid type: null, expected a string",
       ""},
      {"a source that is no source",
       R"({"question":"q","sources":[5],"answer":null,"cites":[],"written":false,"can_write":false})",
       "invalid type: integer `5`, expected struct Source", ""},
      {"a source with no row",
       R"({"question":"q","sources":[{}],"answer":null,"cites":[],"written":false,"can_write":false})",
       "missing field `row`", ""},
      {"a row that is no summary",
       R"({"question":"q","sources":[{"row":{"key":{"account":"a1","id":"t9"}},"message":"m","from":"f","date_ms":1,"passage":"p"}],"answer":null,"cites":[],"written":false,"can_write":false})",
       "missing field `facts`", ""},
  });
  // The array form has one element per field and no more.
  EXPECT_NE(text_outcome<Asked>(R"(["q",[],null,[],false,false,1])"), "(read)");
  EXPECT_NE(outcome(from_parsed<Asked>(R"(["q",[],null,[],false,false,1])")), "(read)");

  expect_refusals<Source>({
      {"empty", "{}", "missing field `row`", ""},
      {"no passage", R"({"row":)" + kRow + R"(,"message":"m7","from":"Ann","date_ms":1})",
       "missing field `passage`", ""},
      {"date beyond 64 bits",
       R"({"row":)" + kRow +
           R"(,"message":"m7","from":"Ann","date_ms":9223372036854775808,"passage":"p"})",
       "invalid value: integer `9223372036854775808`, expected i64", ""},
      {"fractional date",
       R"({"row":)" + kRow + R"(,"message":"m7","from":"Ann","date_ms":1.0,"passage":"p"})",
       "invalid type: floating point `1.0`, expected i64", "*"},
      {"short array", R"([)" + kRow + R"(,"m7"])",
       "invalid length 2, expected struct Source with 5 elements", ""},
      {"number", "7", "invalid type: integer `7`, expected struct Source", ""},
      {"message twice",
       R"({"row":)" + kRow +
           R"(,"message":"m7","message":"m8","from":"Ann","date_ms":1,"passage":"p"})",
       "duplicate field `message`", "(read)"},
  });

  expect_refusals<Named>({
      {"empty", "{}", "missing field `key`", ""},
      {"no at_ms", R"({"key":{"account":"a1","id":"t9"},"who":"Ann","subject":"s"})",
       "missing field `at_ms`", ""},
      {"time beyond 64 bits",
       R"({"key":{"account":"a1","id":"t9"},"who":"Ann","subject":"s","at_ms":-9223372036854775809})",
       "*", "*"},
      {"a key that is no key", R"({"key":{"account":"a1"},"who":"Ann","subject":"s","at_ms":1})",
       "missing field `id`", ""},
      {"short array", R"([["a1","t9"],"Ann","s"])",
       "invalid length 3, expected struct Named with 4 elements", ""},
      {"boolean", "true", "invalid type: boolean `true`, expected struct Named", ""},
  });
}

// ---- knowledge answers and the morning briefing ----

TEST(KnowAnswers, WrittenWithTheTagAndEveryMember) {
  EXPECT_EQ(
      cj::to_text(KnowAnswer(KnowAnswer::Asked{unanswered()})),
      R"({"Asked":{"question":"q","sources":[],"answer":null,"cites":[],"written":false,"can_write":false}})");
  EXPECT_EQ(
      cj::to_text(KnowAnswer(KnowAnswer::Morning{})),
      R"({"Morning":{"overnight":[],"overnight_total":0,"today":[],"back":[],"waiting":[],"waiting_total":0}})");
  EXPECT_EQ(cj::to_text(KnowAnswer(KnowAnswer::Interpreted{"invoices", std::nullopt, false})),
            R"({"Interpreted":{"text":"invoices","query":null,"read":false}})");
  EXPECT_EQ(
      cj::to_text(KnowAnswer(KnowAnswer::Interpreted{"invoices", "from:ann has:attachment", true})),
      R"({"Interpreted":{"text":"invoices","query":"from:ann has:attachment","read":true}})");
  EXPECT_EQ(
      cj::to_text(cj::to_value(KnowAnswer(KnowAnswer::Morning{}))),
      R"({"Morning":{"back":[],"overnight":[],"overnight_total":0,"today":[],"waiting":[],"waiting_total":0}})");
  EXPECT_EQ(
      cj::to_text(morning()),
      R"({"overnight":[)" + std::string(kNamed) + "," +
          R"({"key":{"account":"a1","id":"t9"},"who":"bob@example.com","subject":"Quarterly review","at_ms":1765000000000}],)"
          R"("overnight_total":51,"today":[)" +
          std::string(kNamed) + R"(],"back":[],"waiting":[)" + std::string(kNamed) +
          R"(],"waiting_total":1})");
}

TEST(KnowAnswers, RoundTrips) {
  Morning big = morning();
  big.overnight_total = UINT64_MAX;
  big.waiting_total = 0;  // fewer than listed: the record keeps what it is given
  const std::vector<KnowAnswer> answers = {
      KnowAnswer::Asked{answered()},
      KnowAnswer::Asked{unanswered()},
      KnowAnswer::Morning{},
      KnowAnswer::Morning{morning()},
      KnowAnswer::Morning{big},
      KnowAnswer::Interpreted{"", std::nullopt, false},
      KnowAnswer::Interpreted{"bills", std::nullopt, true},
      KnowAnswer::Interpreted{"bills", "subject:bill", true},
  };
  for (const KnowAnswer& a : answers) {
    SCOPED_TRACE(cj::to_text(a));
    expect_round_trips(a);
  }
  expect_round_trips(morning());
}

TEST(KnowAnswers, Reads) {
  expect_reads_everywhere<KnowAnswer>(R"({"Interpreted":{"text":"bills","read":false}})",
                                      KnowAnswer::Interpreted{"bills", std::nullopt, false});
  expect_reads_everywhere<KnowAnswer>(
      R"({"Interpreted":{"read":true,"x":{},"query":"in:inbox","text":"bills"}})",
      KnowAnswer::Interpreted{"bills", "in:inbox", true});
  const Morning m = morning();
  const std::string n = std::string(kNamed);
  const std::string bob =
      R"({"key":{"account":"a1","id":"t9"},"who":"bob@example.com","subject":"Quarterly review","at_ms":1765000000000})";
  // Members in another order, with one nobody knows.
  expect_reads_everywhere<Morning>(
      R"({"waiting_total":1,"waiting":[)" + n + R"(],"back":[],"note":"x","today":[)" + n +
          R"(],"overnight_total":51,"overnight":[)" + n + "," + bob + "]}",
      m);
  // The array form, for the briefing in both readers and for the question
  // inside an answer.
  expect_reads_everywhere<KnowAnswer>(R"({"Morning":[[],0,[],[],[],0]})", KnowAnswer::Morning{});
  expect_reads_everywhere<KnowAnswer>(R"({"Asked":["q",[],null,[],false,false]})",
                                      KnowAnswer::Asked{unanswered()});
  // The search as an array: text only.
  auto t = cj::from_text<KnowAnswer>(R"({"Interpreted":["bills",null,true]})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, KnowAnswer(KnowAnswer::Interpreted{"bills", std::nullopt, true}));
  EXPECT_EQ(outcome(from_parsed<KnowAnswer>(R"({"Interpreted":["bills",null,true]})")),
            "invalid type: sequence, expected struct variant");
}

TEST(KnowAnswers, Refusals) {
  const std::string morning_rest = R"("today":[],"back":[],"waiting":[],"waiting_total":0)";
  expect_refusals<KnowAnswer>({
      {"lower-case tag", R"({"interpreted":{"text":"t","read":false}})",
       "unknown variant `interpreted`, expected one of `Asked`, `Morning`, `Interpreted`", ""},
      {"bare Asked", R"("Asked")", "invalid type: unit variant, expected newtype variant", ""},
      {"bare Morning", R"("Morning")", "invalid type: unit variant, expected newtype variant", ""},
      {"bare Interpreted", R"("Interpreted")",
       "invalid type: unit variant, expected struct variant", ""},
      {"bare unknown", R"("Nope")",
       "unknown variant `Nope`, expected one of `Asked`, `Morning`, `Interpreted`", ""},
      {"no overnight", R"({"Morning":{"overnight_total":0,)" + morning_rest + "}}",
       "missing field `overnight`", ""},
      {"no counts", R"({"Morning":{"overnight":[],"today":[],"back":[],"waiting":[]}})",
       "missing field `overnight_total`", ""},
      {"no waiting_total",
       R"({"Morning":{"overnight":[],"overnight_total":0,"today":[],"back":[],"waiting":[]}})",
       "missing field `waiting_total`", ""},
      {"empty briefing", R"({"Morning":{}})", "missing field `overnight`", ""},
      {"no text", R"({"Interpreted":{"query":null}})", "missing field `text`", ""},
      {"no read", R"({"Interpreted":{"text":"t","query":null}})", "missing field `read`", ""},
      {"read twice", R"({"Interpreted":{"text":"t","read":true,"read":false}})",
       "duplicate field `read`", "(read)"},
      {"count twice",
       R"({"Morning":{"overnight":[],"overnight_total":0,"overnight_total":1,)" + morning_rest +
           "}}",
       "duplicate field `overnight_total`", "(read)"},
      {"negative count",
       R"({"Morning":{"overnight":[],"overnight_total":-1,)" + morning_rest + "}}",
       "invalid value: integer `-1`, expected u64", ""},
      {"fractional count",
       R"({"Morning":{"overnight":[],"overnight_total":2.5,)" + morning_rest + "}}",
       "invalid type: floating point `2.5`, expected u64", ""},
      {"read as text", R"({"Interpreted":{"text":"t","query":null,"read":"true"}})",
       R"(invalid type: string "true", expected a boolean)", ""},
      {"query as number", R"({"Interpreted":{"text":"t","query":1,"read":true}})",
       "invalid type: integer `1`, expected a string", ""},
      {"short briefing array", R"({"Morning":[[],0]})",
       "invalid length 2, expected struct Morning with 6 elements", ""},
      {"long briefing array", R"({"Morning":[[],0,[],[],[],0,1]})", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
      {"short search array", R"({"Interpreted":["t"]})",
       "invalid length 1, expected struct variant KnowAnswer::Interpreted with 3 elements",
       "invalid type: sequence, expected struct variant"},
      {"briefing as number", R"({"Morning":5})",
       "invalid type: integer `5`, expected struct Morning", ""},
      {"briefing as text", R"({"Morning":"x"})",
       R"(invalid type: string "x", expected struct Morning)", ""},
      {"search as text", R"({"Interpreted":"x"})",
       R"(invalid type: string "x", expected struct variant KnowAnswer::Interpreted)",
       R"(invalid type: string "x", expected struct variant)"},
      {"search as null", R"({"Interpreted":null})",
       "invalid type: null, expected struct variant KnowAnswer::Interpreted",
       "invalid type: null, expected struct variant"},
      {"question that is not whole", R"({"Asked":{"question":"q"}})", "missing field `sources`",
       ""},
      {"question as text", R"({"Asked":"q"})", R"(invalid type: string "q", expected struct Asked)",
       ""},
      {"question as null", R"({"Asked":null})", "invalid type: null, expected struct Asked", ""},
      {"short question array", R"({"Asked":["q"]})",
       "invalid length 1, expected struct Asked with 6 elements", ""},
      {"briefing item that is not whole",
       R"({"Morning":{"overnight":[{"key":["a1","t9"]}],"overnight_total":1,)" + morning_rest +
           "}}",
       "missing field `who`", ""},
      {"two tags", R"({"Morning":[[],0,[],[],[],0],"Asked":["q",[],null,[],false,false]})",
       "expected value", "invalid value: map, expected map with a single key"},
      {"no tag", "{}", "expected value", "invalid value: map, expected map with a single key"},
      {"number", "5", "expected value", "invalid type: integer `5`, expected string or map"},
      {"array", R"([{"Morning":[[],0,[],[],[],0]}])", "expected value",
       "invalid type: sequence, expected string or map"},
  });
}

}  // namespace know_records_test
}  // namespace orvel_api::know
