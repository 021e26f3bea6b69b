// Mail actions and local edits read from JSON text, bytes and parsed values.

#include "orvel_api/mail_action.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/read_testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::mail {
namespace {

namespace cj = orvel_core::json;

using orvel_api::testing::bare;
using orvel_api::testing::from_parsed;
using orvel_api::testing::outcome;
using orvel_api::testing::text_outcome;

TEST(MailAction, ReadsEveryAlternativeFromEverySource) {
  struct Case {
    std::string_view in;
    MailAction want;
    bool text_only = false;  // the array form of a struct alternative
  };
  const std::vector<Case> cases = {
      {R"({"Read":true})", MailAction::Read{true}},
      {R"({"Read":false})", MailAction::Read{false}},
      {R"({"Star":true})", MailAction::Star{true}},
      {R"("Archive")", MailAction::Archive{}},
      {R"({"Archive":null})", MailAction::Archive{}},
      {R"("Trash")", MailAction::Trash{}},
      {R"({ "Trash" : null })", MailAction::Trash{}},
      {R"({"Spam":false})", MailAction::Spam{false}},
      {R"({"Label":{"collection":"L1","apply":true}})", MailAction::Label{"L1", true}},
      {R"({"Label":{"apply":false,"collection":"L1"}})", MailAction::Label{"L1", false}},
      {R"({"Label":{"collection":"L1","apply":true,"name":"x","more":[{}]}})", MailAction::Label{"L1", true}},
      {R"({"Move":{"collection":"INBOX"}})", MailAction::Move{"INBOX"}},
      {R"({"Label":["L1",true]})", MailAction::Label{"L1", true}, true},
      {R"({"Move":["Archive"]})", MailAction::Move{"Archive"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<MailAction>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto b = cj::from_bytes<MailAction>(c.in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
    auto v = from_parsed<MailAction>(c.in);
    if (c.text_only) {
      EXPECT_EQ(outcome(v), "invalid type: sequence, expected struct variant");
    } else {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST(MailAction, Refusals) {
  struct Case {
    std::string_view in;
    std::string_view text;   // without the position
    std::string_view value;  // empty: as from text
  };
  const std::vector<Case> cases = {
      {R"("Read")", "invalid type: unit variant, expected newtype variant", ""},
      {R"("Label")", "invalid type: unit variant, expected struct variant", ""},
      {R"({"Read":null})", "invalid type: null, expected a boolean", ""},
      {R"({"Read":1})", "invalid type: integer `1`, expected a boolean", ""},
      {R"({"Archive":true})", "invalid type: boolean `true`, expected unit", ""},
      {R"("archive")",
       "unknown variant `archive`, expected one of `Read`, `Star`, `Archive`, `Trash`, `Spam`, `Label`, `Move`", ""},
      {R"({"Read":true,"Star":true})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key"},
      {R"(5)", "expected value", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "expected value", "invalid type: null, expected string or map"},
      {R"([])", "expected value", "invalid type: sequence, expected string or map"},
      {R"({"Label":{"apply":true}})", "missing field `collection`", ""},
      {R"({"Label":{"collection":"L1"}})", "missing field `apply`", ""},
      {R"({"Label":{}})", "missing field `collection`", ""},
      {R"({"Move":{"collection":"a","collection":"b"}})", "duplicate field `collection`", "(read)"},
      {R"({"Label":{"collection":5,"apply":true}})", "invalid type: integer `5`, expected a string", ""},
      {R"({"Label":"L1"})", R"(invalid type: string "L1", expected struct variant MailAction::Label)",
       R"(invalid type: string "L1", expected struct variant)"},
      {R"({"Move":null})", "invalid type: null, expected struct variant MailAction::Move",
       "invalid type: null, expected struct variant"},
      {R"({"Label":["L1"]})", "invalid length 1, expected struct variant MailAction::Label with 2 elements",
       "invalid type: sequence, expected struct variant"},
      {R"({"Move":[]})", "invalid length 0, expected struct variant MailAction::Move with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"Move":["a","b"]})", "trailing characters", "invalid type: sequence, expected struct variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bare(text_outcome<MailAction>(c.in)), c.text);
    EXPECT_EQ(outcome(from_parsed<MailAction>(c.in)), c.value.empty() ? c.text : c.value);
  }
}

TEST(MailAction, NullIsNoActionOnlyWhereTheActionIsOptional) {
  auto t = cj::from_text<std::optional<MailAction>>("null");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, std::nullopt);
  auto b = cj::from_bytes<std::optional<MailAction>>(R"({"Spam":true})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, MailAction(MailAction::Spam{true}));
  EXPECT_EQ(bare(text_outcome<MailAction>("null")), "expected value");
}

TEST(MailAction, CopiesOwnTheirCollection) {
  MailAction a = MailAction::Label{"L1", true};
  MailAction b = a;
  std::get<MailAction::Label>(a.v).collection = "L2";
  EXPECT_EQ(b, MailAction(MailAction::Label{"L1", true}));
}

TEST(Edit, ReadsTheFourEditsAndNothingElse) {
  struct Case {
    std::string_view in;
    std::optional<Edit> want;  // none: refused
    std::string_view text;     // the refusal without its position
    std::string_view value;    // from a parsed value; empty: as from text
  };
  const std::vector<Case> cases = {
      {R"({"Read":false})", Edit::Read{false}, "", ""},
      {R"({"Star":true})", Edit::Star{true}, "", ""},
      {R"("Archive")", Edit::Archive{}, "", ""},
      {R"({"Archive":null})", Edit::Archive{}, "", ""},
      {R"("Trash")", Edit::Trash{}, "", ""},
      {R"({"Spam":true})", std::nullopt, "unknown variant `Spam`, expected one of `Read`, `Star`, `Archive`, `Trash`",
       ""},
      {R"({"Label":{"collection":"L","apply":true}})", std::nullopt,
       "unknown variant `Label`, expected one of `Read`, `Star`, `Archive`, `Trash`", ""},
      {R"("Move")", std::nullopt, "unknown variant `Move`, expected one of `Read`, `Star`, `Archive`, `Trash`", ""},
      {R"("Star")", std::nullopt, "invalid type: unit variant, expected newtype variant", ""},
      {R"({"Trash":false})", std::nullopt, "invalid type: boolean `false`, expected unit", ""},
      {R"(true)", std::nullopt, "expected value", "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Edit>(c.in);
    auto v = from_parsed<Edit>(c.in);
    if (c.want) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(*t, *c.want);
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, *c.want);
    } else {
      EXPECT_EQ(bare(text_outcome<Edit>(c.in)), c.text);
      EXPECT_EQ(outcome(v), c.value.empty() ? c.text : c.value);
    }
  }
}

}  // namespace
}  // namespace orvel_api::mail
