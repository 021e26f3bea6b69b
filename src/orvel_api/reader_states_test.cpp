// The JSON and debug forms of a reader message's text state, text cut and
// content state, and where the text and value readers part ways.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/read_testing.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::reader {
namespace states_test {

namespace json = orvel_core::json;
using orvel_api::testing::bare;
using orvel_api::testing::from_parsed;
using orvel_api::testing::text_outcome;
using orvel_api::testing::value_outcome;

TEST(ReaderStates, TextStateWritesAndReadsBack) {
  struct Case {
    TextState state;
    std::string text, debug;
  };
  const std::vector<Case> cases = {
      {TextState::Here{}, R"("Here")", "Here"},
      {TextState::NotFetched{false}, R"({"NotFetched":{"parts_known":false}})", "NotFetched { parts_known: false }"},
      {TextState::NotFetched{true}, R"({"NotFetched":{"parts_known":true}})", "NotFetched { parts_known: true }"},
      {TextState::NoText{}, R"("NoText")", "NoText"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.state), c.text);
    EXPECT_EQ(json::render(json::to_value(c.state)), c.text);
    EXPECT_EQ(json::debug_text(c.state), c.debug);
    auto t = json::from_text<TextState>(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.state);
    auto v = json::from_value<TextState>(json::to_value(c.state));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.state);
  }
}

TEST(ReaderStates, TextStateReading) {
  struct Case {
    std::string_view in;
    std::string text;   // outcome from text, position left off
    std::string value;  // outcome from a value tree
    std::optional<TextState> want;
  };
  const std::string ok = "(read)";
  const std::vector<Case> cases = {
      {R"({"Here":null})", ok, ok, TextState::Here{}},
      {R"({"NoText":null})", ok, ok, TextState::NoText{}},
      {R"({"NotFetched":{"parts_known":true,"x":1}})", ok, ok, TextState::NotFetched{true}},
      {R"({"NotFetched":{"x":[],"parts_known":false}})", ok, ok, TextState::NotFetched{false}},
      // Only the text reader takes the array form of the payload.
      {R"({"NotFetched":[true]})", ok, "invalid type: sequence, expected struct variant", TextState::NotFetched{true}},
      {R"("NotFetched")", "invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant", std::nullopt},
      {R"({"NotFetched":{}})", "missing field `parts_known`", "missing field `parts_known`", std::nullopt},
      {R"({"NotFetched":{"parts_known":null}})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean", std::nullopt},
      {R"({"Here":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit",
       std::nullopt},
      {R"("here")", "unknown variant `here`, expected one of `Here`, `NotFetched`, `NoText`",
       "unknown variant `here`, expected one of `Here`, `NotFetched`, `NoText`", std::nullopt},
      {R"(true)", "expected value", "invalid type: boolean `true`, expected string or map", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bare(text_outcome<TextState>(c.in)), c.text);
    EXPECT_EQ(value_outcome<TextState>(c.in), c.value);
    if (c.want) {
      EXPECT_EQ(*json::from_text<TextState>(c.in), *c.want);
    }
  }
  // More than one member, or none, never reads.
  for (std::string_view in : {R"({"Here":null,"NoText":null})", R"({})"}) {
    SCOPED_TRACE(in);
    EXPECT_NE(text_outcome<TextState>(in), "(read)");
    EXPECT_NE(value_outcome<TextState>(in), "(read)");
  }
  EXPECT_EQ(bare(text_outcome<TextState>(R"({"NotFetched":{"parts_known":true,"parts_known":true}})")),
            "duplicate field `parts_known`");
  EXPECT_EQ(bare(text_outcome<TextState>(R"({"NotFetched":[]})")),
            "invalid length 0, expected struct variant TextState::NotFetched with 1 element");
}

TEST(ReaderStates, ContentStateForms) {
  struct Case {
    ContentState state;
    std::string text, debug;
  };
  const std::vector<Case> cases = {
      {ContentState::NotLoaded{}, R"("NotLoaded")", "NotLoaded"},
      {ContentState::Loading{}, R"("Loading")", "Loading"},
      {ContentState::Loaded{}, R"("Loaded")", "Loaded"},
      {ContentState::Failed{fault::Fault::Invalid{}}, R"({"Failed":"Invalid"})", "Failed(Invalid)"},
      {ContentState::Failed{fault::Fault::RateLimited{30}}, R"({"Failed":{"RateLimited":30}})",
       "Failed(RateLimited(30))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.state), c.text);
    EXPECT_EQ(json::debug_text(c.state), c.debug);
    auto t = json::from_text<ContentState>(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.state);
    auto v = json::from_value<ContentState>(json::to_value(c.state));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.state);
  }
  struct Refusal {
    std::string_view in;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {R"("Failed")", "invalid type: unit variant, expected newtype variant"},
      {R"("loaded")", "unknown variant `loaded`, expected one of `NotLoaded`, `Loading`, `Loaded`, `Failed`"},
      {R"({"Loaded":false})", "invalid type: boolean `false`, expected unit"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(bare(text_outcome<ContentState>(r.in)), r.want);
    EXPECT_EQ(value_outcome<ContentState>(r.in), r.want);
  }
  EXPECT_NE(text_outcome<ContentState>(R"({"Failed":"Nope"})"), "(read)");
  EXPECT_NE(text_outcome<ContentState>(R"({"Loaded":null,"Loading":null})"), "(read)");
}

TEST(ReaderStates, TextCutForms) {
  const TextCut cut{"1.2", 0, 5};
  EXPECT_EQ(json::to_text(cut), R"({"part":"1.2","shown_bytes":0,"total_bytes":5})");
  EXPECT_EQ(json::debug_text(cut), R"(TextCut { part: "1.2", shown_bytes: 0, total_bytes: 5 })");
  EXPECT_EQ(json::debug_text(std::optional<TextCut>{}), "None");
  EXPECT_EQ(json::debug_text(std::optional<TextCut>{cut}),
            R"(Some(TextCut { part: "1.2", shown_bytes: 0, total_bytes: 5 }))");
  const TextCut big{"2", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()};
  for (const TextCut& one : {cut, big}) {
    EXPECT_EQ(*json::from_text<TextCut>(json::to_text(one)), one);
    EXPECT_EQ(*json::from_value<TextCut>(json::to_value(one)), one);
  }
  struct Case {
    std::string_view in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(["1",10,20])", "(read)"},
      {R"({"total_bytes":20,"x":{},"part":"1","shown_bytes":10})", "(read)"},
      {R"({"part":"1","shown_bytes":-1,"total_bytes":5})", "invalid value: integer `-1`, expected u64"},
      {R"({"part":"1","shown_bytes":1.0,"total_bytes":5})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"part":"1","shown_bytes":1e1,"total_bytes":5})", "invalid type: floating point `10.0`, expected u64"},
      {R"({"part":1,"shown_bytes":1,"total_bytes":5})", "invalid type: integer `1`, expected a string"},
      {R"({"part":"1","shown_bytes":1})", "missing field `total_bytes`"},
      {R"(["1",10])", "invalid length 2, expected struct TextCut with 3 elements"},
      {R"("1")", "invalid type: string \"1\", expected struct TextCut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bare(text_outcome<TextCut>(c.in)), c.want);
    EXPECT_EQ(value_outcome<TextCut>(c.in), c.want);
  }
  EXPECT_EQ(*json::from_text<TextCut>(R"(["1",10,20])"), (TextCut{"1", 10, 20}));
  EXPECT_EQ(bare(text_outcome<TextCut>(R"({"part":"1","part":"1","shown_bytes":1,"total_bytes":5})")),
            "duplicate field `part`");
  EXPECT_EQ(value_outcome<TextCut>(R"(["1",10,20,30])"), "invalid length 4, expected fewer elements in array");
  // In a reader message null stands for no cut.
  EXPECT_EQ(json::to_text(std::optional<TextCut>{}), "null");
  auto none = json::from_text<std::optional<TextCut>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace states_test
}  // namespace orvel_api::reader
