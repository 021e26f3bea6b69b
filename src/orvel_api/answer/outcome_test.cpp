#include "orvel_api/answer/outcome.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::answer {
namespace {

namespace json = orvel_core::json;
using fault::Fault;

TEST(WrittenJson, WritesEveryKeyReadsWhatIsGiven) {
  struct Case {
    Written w;
    std::string text, tree, debug;
  };
  const std::vector<Case> cases = {
      {Written{"Thanks, see you then.", std::nullopt, std::nullopt},
       R"({"text":"Thanks, see you then.","problem":null,"resumes_at_ms":null})",
       R"({"problem":null,"resumes_at_ms":null,"text":"Thanks, see you then."})",
       R"(Written { text: "Thanks, see you then.", problem: None, resumes_at_ms: None })"},
      {Written{"", WriteProblem::Limit, 1700003600000},
       R"({"text":"","problem":"limit","resumes_at_ms":1700003600000})",
       R"({"problem":"limit","resumes_at_ms":1700003600000,"text":""})",
       R"(Written { text: "", problem: Some(Limit), resumes_at_ms: Some(1700003600000) })"},
      // A rate-limit reply that gave no wait.
      {Written{"", WriteProblem::Limit, std::nullopt},
       R"({"text":"","problem":"limit","resumes_at_ms":null})",
       R"({"problem":"limit","resumes_at_ms":null,"text":""})",
       R"(Written { text: "", problem: Some(Limit), resumes_at_ms: None })"},
      {Written{"", WriteProblem::Off, std::nullopt},
       R"({"text":"","problem":"off","resumes_at_ms":null})",
       R"({"problem":"off","resumes_at_ms":null,"text":""})",
       R"(Written { text: "", problem: Some(Off), resumes_at_ms: None })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.w), c.text);
    EXPECT_EQ(json::render(json::to_value(c.w)), c.tree);
    EXPECT_EQ(json::debug_text(c.w), c.debug);
    EXPECT_EQ(*json::from_text<Written>(c.text), c.w);
    EXPECT_EQ(*json::from_value<Written>(json::to_value(c.w)), c.w);
  }

  struct Read {
    std::string_view in;
    Written want;
  };
  const std::vector<Read> reads = {
      {R"({"text":"hi"})", Written{"hi", std::nullopt, std::nullopt}},
      {R"({"resumes_at_ms":5,"problem":{"away":null},"text":"","x":1})",
       Written{"", WriteProblem::Away, 5}},
      {R"(["",  "empty", null])", Written{"", WriteProblem::Empty, std::nullopt}},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Written>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto r = json::from_value<Written>(*json::parse(c.in));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(WrittenJson, Refusals) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"problem":"off"})", "missing field `text`"},
      {R"({"text":"","problem":"Off"})",
       "unknown variant `Off`, expected one of `off`, `away`, `limit`, `empty`"},
      {R"({"text":"","resumes_at_ms":"soon"})", "invalid type: string \"soon\", expected i64"},
      {R"({"text":"","resumes_at_ms":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"(["hi"])", "invalid length 1, expected struct Written with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Written>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, c.want);
    auto r = json::from_value<Written>(*json::parse(c.in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(json::from_text<Written>(R"({"text":"a","text":"b"})").error().message,
            "duplicate field `text`");
}

TEST(WriteProblemJson, TextsAndNames) {
  struct Case {
    WriteProblem p;
    std::string_view text, debug;
  };
  const std::vector<Case> cases = {{WriteProblem::Off, R"("off")", "Off"},
                                   {WriteProblem::Away, R"("away")", "Away"},
                                   {WriteProblem::Limit, R"("limit")", "Limit"},
                                   {WriteProblem::Empty, R"("empty")", "Empty"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.p), c.text);
    EXPECT_EQ(json::debug_text(c.p), c.debug);
    EXPECT_EQ(*json::from_text<WriteProblem>(c.text), c.p);
  }
  EXPECT_FALSE(json::from_text<WriteProblem>(R"({"off":null,"away":null})"));
  EXPECT_FALSE(json::from_value<WriteProblem>(*json::parse(R"({})")));
}

TEST(SuggestedJson, FormsAndRefusals) {
  const Suggested s{"m7", {"Sounds good!", "Can we do Friday?"}};
  EXPECT_EQ(json::to_text(s), R"({"message":"m7","replies":["Sounds good!","Can we do Friday?"]})");
  EXPECT_EQ(json::to_text(Suggested{}), R"({"message":"","replies":[]})");
  EXPECT_EQ(json::debug_text(s),
            R"(Suggested { message: "m7", replies: ["Sounds good!", "Can we do Friday?"] })");
  for (std::string_view in :
       {R"({"replies":["Sounds good!","Can we do Friday?"],"message":"m7","x":null})",
        R"(["m7",["Sounds good!","Can we do Friday?"]])"}) {
    SCOPED_TRACE(in);
    auto t = json::from_text<Suggested>(in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, s);
    auto r = json::from_value<Suggested>(*json::parse(in));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, s);
  }
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `message`"},
      {R"({"message":"m"})", "missing field `replies`"},
      {R"({"message":"m","replies":null})", "invalid type: null, expected a sequence"},
      {R"(["m"])", "invalid length 1, expected struct Suggested with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<Suggested>(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, c.want);
  }
  EXPECT_EQ(
      json::from_text<Suggested>(R"({"message":"a","replies":[],"message":"b"})").error().message,
      "duplicate field `message`");
}

TEST(MailBatchOutcomeJson, WrittenExternallyTagged) {
  struct Case {
    MailBatchOutcome o;
    std::string text, debug;
  };
  const std::vector<Case> cases = {
      {MailBatchOutcome::Done{42}, R"({"Done":42})", "Done(42)"},
      {MailBatchOutcome::Done{std::numeric_limits<int64_t>::min()},
       R"({"Done":-9223372036854775808})", "Done(-9223372036854775808)"},
      {MailBatchOutcome::Unchanged{}, R"("Unchanged")", "Unchanged"},
      {MailBatchOutcome::NotFound{}, R"("NotFound")", "NotFound"},
      {MailBatchOutcome::NoInbox{}, R"("NoInbox")", "NoInbox"},
      {MailBatchOutcome::Failed{Fault::ReadOnly{}}, R"({"Failed":"ReadOnly"})", "Failed(ReadOnly)"},
      {MailBatchOutcome::Failed{Fault::RateLimited{30}}, R"({"Failed":{"RateLimited":30}})",
       "Failed(RateLimited(30))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.o), c.text);
    EXPECT_EQ(json::render(json::to_value(c.o)), c.text);
    EXPECT_EQ(json::debug_text(c.o), c.debug);
    auto t = json::from_text<MailBatchOutcome>(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.o);
    auto r = json::from_value<MailBatchOutcome>(json::to_value(c.o));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.o);
  }
  // The answer of a whole batch: one outcome per item, in the items' order.
  const std::vector<MailBatchOutcome> batch{
      MailBatchOutcome::NotFound{}, MailBatchOutcome::NoInbox{},
      MailBatchOutcome::Failed{Fault::Offline{}}, MailBatchOutcome::Unchanged{}};
  EXPECT_EQ(json::to_text(batch), R"(["NotFound","NoInbox",{"Failed":"Offline"},"Unchanged"])");
  EXPECT_EQ(json::debug_text(batch), "[NotFound, NoInbox, Failed(Offline), Unchanged]");
}

TEST(MailBatchOutcomeJson, Reading) {
  struct Case {
    std::string_view in;
    std::string want;  // "" when it reads as `read`
    MailBatchOutcome read;
  };
  const std::vector<Case> cases = {
      {R"({"NotFound":null})", "", MailBatchOutcome::NotFound{}},
      {R"({"Failed":{"Busy":null}})", "", MailBatchOutcome::Failed{Fault::Busy{}}},
      {R"("Done")", "invalid type: unit variant, expected newtype variant", {}},
      {R"("Failed")", "invalid type: unit variant, expected newtype variant", {}},
      {R"({"Done":1.5})", "invalid type: floating point `1.5`, expected i64", {}},
      {R"({"Done":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64",
       {}},
      {R"({"Done":"7"})", "invalid type: string \"7\", expected i64", {}},
      {R"({"Unchanged":{}})", "invalid type: map, expected unit", {}},
      {R"("Queued")",
       "unknown variant `Queued`, expected one of `Done`, `Unchanged`, `NotFound`, `NoInbox`, "
       "`Failed`",
       {}},
      {R"({"Failed":"Sad"})",
       "unknown variant `Sad`, expected one of `Provider`, `Busy`, `Offline`, `AuthRequired`, "
       "`Certificate`, "
       "`ServerRefused`, `Credentials`, `RateLimited`, `ReadOnly`, `Stale`, `Invalid`, `Storage`, "
       "`Full`, `Closed`",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = json::from_text<MailBatchOutcome>(c.in);
    auto r = json::from_value<MailBatchOutcome>(*json::parse(c.in));
    if (c.want.empty()) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(*t, c.read);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.read);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message, c.want);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // Exactly one key.
  EXPECT_FALSE(json::from_text<MailBatchOutcome>(R"({"Done":1,"NoInbox":null})"));
  EXPECT_EQ(json::from_value<MailBatchOutcome>(*json::parse(R"({})")).error().text(),
            "invalid value: map, expected map with a single key");
}

}  // namespace
}  // namespace orvel_api::answer
