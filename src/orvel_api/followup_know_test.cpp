// Follow-up targets and knowledge requests read from JSON text, bytes and
// parsed values.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/followup.hpp"
#include "orvel_api/know.hpp"
#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api {
namespace {

namespace cj = orvel_core::json;
using followup::FollowTarget;
using know::Know;

using orvel_api::testing::bare;
using orvel_api::testing::from_parsed;
using orvel_api::testing::outcome;
using orvel_api::testing::text_outcome;

// A value read alike from text and bytes, and from a parsed value unless the
// array form is used.
template <class T>
struct Readable {
  std::string_view in;
  T want;
  bool text_only = false;
};

template <class T>
void expect_reads(const std::vector<Readable<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<T>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto b = cj::from_bytes<T>(c.in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
    auto v = from_parsed<T>(c.in);
    if (c.text_only) {
      EXPECT_EQ(outcome(v), "invalid type: sequence, expected struct variant");
    } else {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, c.want);
    }
  }
}

struct Refusal {
  std::string_view in;
  std::string_view text;   // without the position
  std::string_view value;  // empty: as from text
};

template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string t = text_outcome<T>(c.in);
    EXPECT_EQ(bare(t), c.text);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(outcome(from_parsed<T>(c.in)), c.value.empty() ? c.text : c.value);
  }
}

// ---- follow-up targets ----

TEST(FollowTarget, ReadsAConversationOrADraft) {
  expect_reads<FollowTarget>({
      {R"({"Conversation":{"account":"a1","id":"c1"}})", FollowTarget::Conversation{{"a1", "c1"}}},
      {R"({"Conversation":["a1","c1"]})", FollowTarget::Conversation{{"a1", "c1"}}},
      {R"({"Draft":{"account":"a1","id":"d1"}})", FollowTarget::Draft{"a1", "d1"}},
      {R"({"Draft":{"id":"d1","account":"a1"}})", FollowTarget::Draft{"a1", "d1"}},
      {R"({"Draft":{"account":"a1","id":"d1","subject":{"x":[1]}}})", FollowTarget::Draft{"a1", "d1"}},
      {R"({"Draft":["a1","d1"]})", FollowTarget::Draft{"a1", "d1"}, true},
  });
}

TEST(FollowTarget, Refusals) {
  expect_refusals<FollowTarget>({
      {R"("Draft")", "invalid type: unit variant, expected struct variant", ""},
      {R"("Conversation")", "invalid type: unit variant, expected newtype variant", ""},
      {R"({"Conversation":["a1","c1"],"Draft":["a1","d1"]})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"Thread":["a1","c1"]})", "unknown variant `Thread`, expected `Conversation` or `Draft`", ""},
      {R"({"draft":{"account":"a1","id":"d1"}})", "unknown variant `draft`, expected `Conversation` or `Draft`", ""},
      {R"({"Draft":{"account":"a1"}})", "missing field `id`", ""},
      {R"({"Draft":{"id":"d1"}})", "missing field `account`", ""},
      {R"({"Draft":{"account":"a1","account":"a2","id":"d1"}})", "duplicate field `account`", "(read)"},
      {R"({"Draft":{"account":"a1","id":7}})", "invalid type: integer `7`, expected a string", ""},
      {R"({"Draft":"d1"})", R"(invalid type: string "d1", expected struct variant FollowTarget::Draft)",
       R"(invalid type: string "d1", expected struct variant)"},
      {R"({"Draft":["a1"]})", "invalid length 1, expected struct variant FollowTarget::Draft with 2 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"Draft":["a1","d1","x"]})", "trailing characters", "invalid type: sequence, expected struct variant"},
      {R"({"Conversation":{"account":"a1"}})", "missing field `id`", ""},
      {R"({"Conversation":"c1"})", R"(invalid type: string "c1", expected struct Key)", ""},
      {R"(5)", "expected value", "invalid type: integer `5`, expected string or map"},
  });
}

// ---- knowledge requests ----

know::Asked asked() {
  know::Asked a;
  a.question = "when is the review?";
  a.sources = {};
  a.answer = "Friday";
  a.cites = {0};
  a.written = false;
  a.can_write = true;
  return a;
}

constexpr std::string_view kAsked =
    R"({"question":"when is the review?","sources":[],"answer":"Friday","cites":[0],"written":false,"can_write":true})";

TEST(Know, ReadsTheFourRequests) {
  const std::string write = R"({"Write":{"asked":)" + std::string(kAsked) + "}}";
  const std::string write_array = R"({"Write":[)" + std::string(kAsked) + "]}";
  expect_reads<Know>({
      {R"({"Ask":{"question":"when is the review?"}})", Know::Ask{"when is the review?"}},
      // The handler judges an empty question.
      {R"({"Ask":{"question":""}})", Know::Ask{""}},
      {R"({"Ask":{"question":"q","lang":"en","n":[1,{}]}})", Know::Ask{"q"}},
      {write, Know::Write{asked()}},
      {R"({"Morning":{"since_ms":1700000000000}})", Know::Morning{1700000000000}},
      {R"({"Morning":{"since_ms":0}})", Know::Morning{0}},
      {R"({"Morning":{"since_ms":-1}})", Know::Morning{-1}},
      {R"({"Morning":{"since_ms":9223372036854775807}})", Know::Morning{INT64_MAX}},
      {R"({"Interpret":{"text":"invoices from last week"}})", Know::Interpret{"invoices from last week"}},
      {R"({"Morning":[1700000000000]})", Know::Morning{1700000000000}, true},
      {R"({"Ask":["q"]})", Know::Ask{"q"}, true},
      {write_array, Know::Write{asked()}, true},
  });
}

TEST(Know, Refusals) {
  expect_refusals<Know>({
      {R"({"ask":{"question":"q"}})", "unknown variant `ask`, expected one of `Ask`, `Write`, `Morning`, `Interpret`",
       ""},
      {R"("Morning")", "invalid type: unit variant, expected struct variant", ""},
      {R"({"Ask":{}})", "missing field `question`", ""},
      {R"({"Write":{}})", "missing field `asked`", ""},
      {R"({"Morning":{"since":1}})", "missing field `since_ms`", ""},
      {R"({"Interpret":{"query":"x"}})", "missing field `text`", ""},
      {R"({"Ask":{"question":"a","question":"b"}})", "duplicate field `question`", "(read)"},
      {R"({"Morning":{"since_ms":1,"since_ms":2}})", "duplicate field `since_ms`", "(read)"},
      {R"({"Ask":[]})", "invalid length 0, expected struct variant Know::Ask with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"Write":[]})", "invalid length 0, expected struct variant Know::Write with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"Morning":[]})", "invalid length 0, expected struct variant Know::Morning with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"Interpret":[]})", "invalid length 0, expected struct variant Know::Interpret with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"Morning":[1,2]})", "trailing characters", "invalid type: sequence, expected struct variant"},
      {R"({"Ask":"q"})", R"(invalid type: string "q", expected struct variant Know::Ask)",
       R"(invalid type: string "q", expected struct variant)"},
      {R"({"Write":5})", "invalid type: integer `5`, expected struct variant Know::Write",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"Morning":null})", "invalid type: null, expected struct variant Know::Morning",
       "invalid type: null, expected struct variant"},
      {R"({"Interpret":true})", "invalid type: boolean `true`, expected struct variant Know::Interpret",
       "invalid type: boolean `true`, expected struct variant"},
      {R"({"Morning":{"since_ms":1.5}})", "invalid type: floating point `1.5`, expected i64", ""},
      {R"({"Morning":{"since_ms":"1"}})", R"(invalid type: string "1", expected i64)", ""},
      {R"({"Morning":{"since_ms":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64", ""},
      {R"({"Ask":{"question":null}})", "invalid type: null, expected a string", ""},
      {R"({"Write":{"asked":{"question":"q","sources":[],"answer":null,"cites":[],"written":false}}})",
       "missing field `can_write`", ""},
      // The request object holds the tag alone.
      {R"({"Ask":{"question":"q"},"Morning":{"since_ms":1}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key"},
      {R"([{"Ask":{"question":"q"}}])", "expected value", "invalid type: sequence, expected string or map"},
      {R"(5)", "expected value", "invalid type: integer `5`, expected string or map"},
  });
}

}  // namespace
}  // namespace orvel_api
