// How a struct-shaped command's payload is read from JSON text, JSON bytes and
// a parsed value: the way to the payload, the object and array forms, field
// classes, the order of checks and the exact refusals.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::command::testing {
namespace {

namespace cj = orvel_core::json;

// A payload whose defaulted field comes first, shaped like the mail batch
// command, so that the array form's positions can be checked past it.
struct SubmitMailBatch {
  static constexpr std::string_view tag = "SubmitMailBatch";
  bool preview = false;
  std::string scope;
  std::vector<std::string> conversations;
  std::optional<std::string> action;
  static constexpr cj::FieldOpts json_fields[] = {{"preview", {}, cj::Presence::Defaulted}};
  bool operator==(const SubmitMailBatch&) const = default;
};
ORVEL_RECORD(SubmitMailBatch, preview, scope, conversations, action)

// A command set of a few kinds, tagged like the engine's own.
struct Command {
  struct Ping {
    static constexpr std::string_view tag = "Ping";
    bool operator==(const Ping&) const = default;
  };
  using Variant = std::variant<Ping, People, ReaderTail, NewMail, SubmitMailBatch>;
  Variant v;
  Command() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Command(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Command&) const = default;
};
ORVEL_SUM(Command)

std::string outcome(const cj::ReadResult<Command>& r) { return r ? "(read)" : r.error().text(); }

cj::ReadResult<Command> from_parsed(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return orvel_core::Err(v.error());
  return cj::from_value<Command>(*v);
}

// The text sources must agree exactly, position included.
std::string text_outcome(std::string_view in) {
  std::string t = outcome(cj::from_text<Command>(in));
  std::string b = outcome(cj::from_bytes<Command>(in));
  EXPECT_EQ(t, b) << "text and bytes differ";
  return t;
}

std::string value_outcome(std::string_view in) { return outcome(from_parsed(in)); }

People people(std::optional<std::string> account, std::string query, uint64_t limit) {
  return People{std::move(account), std::move(query), limit};
}

TEST(CommandPayload, EverySourceReadsTheSameRecord) {
  struct Case {
    std::string_view in;
    Command want;
  };
  const std::vector<Case> cases = {
      {R"({"People":{"query":"an","limit":5}})", people(std::nullopt, "an", 5)},
      // A null optional field is absent; members of other names leave no trace.
      {R"({"People":{"seen":[1,{"a":null}],"limit":5,"account":null,"query":"an"}})",
       people(std::nullopt, "an", 5)},
      {R"({"People":{"account":"a1","query":"an","limit":5}})", people("a1", "an", 5)},
      // Case counts: `Query` names no field.
      {R"({"People":{"Query":"x","query":"an","limit":5}})", people(std::nullopt, "an", 5)},
      // A key is compared after its escapes are undone.
      {R"({"People":{"q\u0075ery":"an","limit":5}})", people(std::nullopt, "an", 5)},
      {" {\t\"People\" :\r\n{ \"query\" : \"an\" , \"limit\" : 5 } } ", people(std::nullopt, "an", 5)},
      {R"({"People":{"query":"","limit":0}})", people(std::nullopt, "", 0)},
      {R"({"NewMail":{"after":-1,"limit":3}})", NewMail{-1, 3, false}},
      {R"({"NewMail":{"after":-1,"limit":3,"for_notification":true}})", NewMail{-1, 3, true}},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":["c"]}})",
       SubmitMailBatch{false, "s", {"c"}, std::nullopt}},
      {R"({"ReaderTail":{"key":["a","c"]}})", ReaderTail{{"a", "c"}}},
      {R"("Ping")", Command::Ping{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Command>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto b = cj::from_bytes<Command>(c.in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
    auto v = from_parsed(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(CommandPayload, ArrayFormIsReadFromTextOnly) {
  struct Case {
    std::string_view in;
    Command want;
  };
  const std::vector<Case> cases = {
      {R"({"People":[null,"an",5]})", people(std::nullopt, "an", 5)},
      {R"({"People":[ "a1" , "an" , 5 ]})", people("a1", "an", 5)},
      // A defaulted field at the end may be left off.
      {R"({"NewMail":[-1,3]})", NewMail{-1, 3, false}},
      {R"({"NewMail":[-1,3,true]})", NewMail{-1, 3, true}},
      {R"({"ReaderTail":[{"account":"a","id":"c"}]})", ReaderTail{{"a", "c"}}},
      {R"({"SubmitMailBatch":[true,"s",["c"],null]})", SubmitMailBatch{true, "s", {"c"}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Command>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto b = cj::from_bytes<Command>(c.in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, c.want);
    EXPECT_EQ(value_outcome(c.in), "invalid type: sequence, expected struct variant");
  }
}

TEST(CommandPayload, RefusalsFromText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      // Reaching the payload.
      {R"("People")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({ 1:2})", "key must be a string at line 1 column 3"},
      {R"({"People")", "EOF while parsing an object at line 1 column 9"},
      {R"({"People" 5})", "expected `:` at line 1 column 11"},
      {R"({"People":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"People": )", "EOF while parsing a value at line 1 column 11"},
      {R"({"People":})", "expected value at line 1 column 11"},
      {R"({"Peoples":{}})", "unknown variant `Peoples`, expected one of `Ping`, `People`, `ReaderTail`, "
                            "`NewMail`, `SubmitMailBatch` at line 1 column 10"},
      {R"({"people":{}})", "unknown variant `people`, expected one of `Ping`, `People`, `ReaderTail`, "
                           "`NewMail`, `SubmitMailBatch` at line 1 column 9"},
      // A payload that is neither an object nor an array.
      {R"({"People":null})", "invalid type: null, expected struct variant Command::People at line 1 column 14"},
      {R"({"People":true})",
       "invalid type: boolean `true`, expected struct variant Command::People at line 1 column 14"},
      {R"({"People":5})", "invalid type: integer `5`, expected struct variant Command::People at line 1 column 11"},
      {R"({"People":-5})",
       "invalid type: integer `-5`, expected struct variant Command::People at line 1 column 12"},
      {R"({"People":1.5})",
       "invalid type: floating point `1.5`, expected struct variant Command::People at line 1 column 13"},
      {R"({"People":"a\"b"})",
       R"(invalid type: string "a\"b", expected struct variant Command::People at line 1 column 16)"},
      // After the payload only the closing brace may follow.
      {R"({"People":{"query":"a","limit":1})", "EOF while parsing an object at line 1 column 33"},
      {R"({"People":{"query":"a","limit":1},"Ping":null})", "expected value at line 1 column 33"},
      {R"({"People":{"query":"a","limit":1} ,"x":1})", "expected value at line 1 column 34"},
      {R"({"People":{"query":"a","limit":1}}x)", "trailing characters at line 1 column 35"},
      // The object form.
      {R"({"People":{"query":"a","query":"b","limit":1}})", "duplicate field `query` at line 1 column 30"},
      {R"({"People":{"query":"a","query":5}})", "duplicate field `query` at line 1 column 30"},
      {R"({"People":{"account":null,"account":"a","query":"q","limit":1}})",
       "duplicate field `account` at line 1 column 35"},
      {R"({"People":{}})", "missing field `query` at line 1 column 12"},
      {R"({"People":{"limit":1}})", "missing field `query` at line 1 column 21"},
      {R"({"People":{"query":"a"}})", "missing field `limit` at line 1 column 23"},
      {R"({"People":{"Query":"a","limit":1}})", "missing field `query` at line 1 column 33"},
      // The first bad member in the text is named.
      {R"({"People":{"query":5,"limit":"x"}})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"People":{"query":"a","limit":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"People":{"query":"a","limit":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
      {R"({"People":{"query":"a","limit":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 51"},
      // A skipped member must still be well-formed.
      {R"({"People":{"seen":tru,"query":"a","limit":1}})", "expected ident at line 1 column 22"},
      {R"({"People":{"seen":[1,],"query":"a","limit":1}})", "trailing comma at line 1 column 22"},
      {R"({"People":{"query":"a","limit":1,}})", "trailing comma at line 1 column 34"},
      // A null for a defaulted field is read as its value.
      {R"({"NewMail":{"after":1,"limit":1,"for_notification":null}})",
       "invalid type: null, expected a boolean at line 1 column 55"},
      // The array form.
      {R"({"People":["a","b"]})",
       "invalid length 2, expected struct variant Command::People with 3 elements at line 1 column 19"},
      {R"({"People":[]})", "invalid length 0, expected struct variant Command::People with 3 elements at line 1 column 12"},
      {R"({"People":["a","b",1,2]})", "trailing characters at line 1 column 22"},
      {R"({"People":["a","b",1,]})", "trailing comma at line 1 column 22"},
      {R"({"People":[null,5,1]})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"ReaderTail":[]})",
       "invalid length 0, expected struct variant Command::ReaderTail with 1 element at line 1 column 16"},
      {R"({"NewMail":[-1]})",
       "invalid length 1, expected struct variant Command::NewMail with 3 elements at line 1 column 15"},
      // Past a defaulted first field the position is that of the first field that is not.
      {R"({"SubmitMailBatch":[]})",
       "invalid length 1, expected struct variant Command::SubmitMailBatch with 4 elements at line 1 column 21"},
      // An optional field's element must be there.
      {R"({"SubmitMailBatch":[false,"s",[]]})",
       "invalid length 3, expected struct variant Command::SubmitMailBatch with 4 elements at line 1 column 33"},
      // Lines and columns count from 1.
      {"{\n  \"People\": {\n    \"query\": \"a\",\n    \"limit\": -1\n  }\n}",
       "invalid value: integer `-1`, expected u64 at line 4 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_outcome(c.in), c.want);
  }
}

TEST(CommandPayload, RefusalsFromValue) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {R"("People")", "invalid type: unit variant, expected struct variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      // The number of members is checked before any name is matched.
      {R"({"People":{"query":"a","limit":1},"Ping":null})", "invalid value: map, expected map with a single key"},
      {R"({"People":{"query":"a","limit":1},"Nope":null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"({"Nope":{"query":"a","limit":1}})", "unknown variant `Nope`, expected one of `Ping`, `People`, "
                                             "`ReaderTail`, `NewMail`, `SubmitMailBatch`"},
      {R"({"People":null})", "invalid type: null, expected struct variant"},
      {R"({"People":true})", "invalid type: boolean `true`, expected struct variant"},
      {R"({"People":1.5})", "invalid type: floating point `1.5`, expected struct variant"},
      {R"({"People":"x"})", R"(invalid type: string "x", expected struct variant)"},
      {R"({"People":[null,"a",1]})", "invalid type: sequence, expected struct variant"},
      {R"({"People":{}})", "missing field `query`"},
      {R"({"People":{"query":"a"}})", "missing field `limit`"},
      // Members are read in the order of their names: `limit` before `query`.
      {R"({"People":{"query":5,"limit":"x"}})", R"(invalid type: string "x", expected u64)"},
      {R"({"NewMail":{"after":1,"limit":1,"for_notification":null}})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(value_outcome(c.in), c.want);
  }
}

TEST(CommandPayload, ParsedValueHoldsTheLastOfARepeatedName) {
  const std::string_view in = R"({"People":{"query":"a","query":"b","limit":1}})";
  EXPECT_EQ(text_outcome(in), "duplicate field `query` at line 1 column 30");
  auto v = from_parsed(in);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, Command(people(std::nullopt, "b", 1)));
}

// Nesting is counted across the whole document: the command's object, the
// payload, and whatever a skipped member holds.
TEST(CommandPayload, NestingLimitCountsTheWholeDocument) {
  auto nested = [](size_t open) {
    std::string in = R"({"People":{"query":"a","limit":1,"deep":)";
    in.append(open - 2, '[');
    in.append(open - 2, ']');
    in += "}}";
    return in;
  };
  struct Case {
    size_t open;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {3, "(read)"},
      {127, "(read)"},
      {128, "recursion limit exceeded at line 1 column 166"},
      {400, "recursion limit exceeded at line 1 column 166"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    EXPECT_EQ(text_outcome(nested(c.open)), c.want);
  }
}

TEST(CommandPayload, BytesMustBeUtf8) {
  const std::string in = "{\"People\":{\"query\":\"a\xff\",\"limit\":1}}";
  EXPECT_TRUE(cj::from_text<Command>(in));
  auto b = cj::from_bytes<Command>(in);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().line, 1u);
}

// The text ends right after the command's opening brace: the command's object
// is unfinished, not a value.
TEST(CommandPayload, EndAfterOpeningBraceIsAnUnfinishedObject) {
  EXPECT_EQ(text_outcome("{"), "EOF while parsing an object at line 1 column 1");
  std::string spaced = text_outcome("{ \n");
  EXPECT_EQ(spaced.substr(0, 27), "EOF while parsing an object");
}

}  // namespace
}  // namespace orvel_api::command::testing
