// The payloads of the reading commands: every kind's fields, their classes and
// order, read alike from JSON text, JSON bytes and a parsed value.

#include "orvel_api/command/reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::command::testing {
namespace {

namespace cj = orvel_core::json;

// The reading kinds as alternatives of a command set tagged like the engine's.
struct Command {
  using Variant = std::variant<People, SearchMail, SearchServer, SearchMessages, WatchEvents, Reader,
                               FindInConversation, ConversationTriage, ReaderTail, ReaderEarlier, ReaderWithBodies,
                               Hydrate, RichBody, Body, CloseReaderFor, Open, InboxSplits, StackPreview, ListChanges,
                               Summaries, MonthCounts, NewMail, VisibleScope, RowsInView, SyncPages, Files,
                               SenderChoice, Screener>;
  Variant v;
  Command() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Command(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Command&) const = default;
};
ORVEL_SUM(Command)

enum class Cls { Required, Optional, Defaulted };

struct Field {
  std::string_view key;
  std::string_view json;  // a value of the field's type, not its default
  Cls cls;
};

struct Kind {
  std::string_view name;
  std::vector<Field> fields;  // in declared order
};

constexpr std::string_view kKey = R"({"account":"a1","id":"c1"})";
constexpr std::string_view kView =
    R"({"preset":"shelf","route":{"scope":"Inboxes","stack":null,"all":false,"tab":null,"more":false,"open":[]},)"
    R"("epoch":7,"limit":50})";

const std::vector<Kind>& kinds() {
  using enum Cls;
  static const std::vector<Kind> all = {
      {"People", {{"account", R"("a1")", Optional}, {"query", R"("an")", Required}, {"limit", "5", Required}}},
      {"SearchMail",
       {{"text", R"("hello")", Required},
        {"scope", R"("@inboxes")", Required},
        {"limit", "20", Required},
        {"after", R"("n1")", Optional}}},
      {"SearchServer",
       {{"text", R"("hello")", Required}, {"scope", R"("@everywhere")", Required}, {"limit", "10", Required}}},
      {"SearchMessages",
       {{"text", R"("hello")", Required},
        {"scope", R"("@inboxes")", Required},
        {"remote_hits", R"([{"account":"a1","id":"m1"},["a2","m9"]])", Required},
        {"after", R"([1700000000000,"a1","m2"])", Optional},
        {"limit", "201", Required},
        {"conversations", "true", Required},
        {"split", R"("s1")", Optional},
        {"saved", R"([{"id":"s1","name":"Work","query":"from:boss"}])", Required}}},
      {"WatchEvents",
       {{"after", "-1", Required},
        {"limit", "100", Required},
        {"account", R"("a1")", Optional},
        {"types", R"(["message.new","send.failed"])", Required}}},
      {"Reader", {{"key", kKey, Required}, {"after", R"("m1")", Optional}}},
      {"FindInConversation", {{"key", kKey, Required}, {"text", R"("offer")", Required}}},
      {"ConversationTriage", {{"keys", R"([{"account":"a1","id":"c1"}])", Required}}},
      {"ReaderTail", {{"key", kKey, Required}}},
      {"ReaderEarlier", {{"key", kKey, Required}, {"before", R"("m3")", Required}}},
      {"ReaderWithBodies",
       {{"key", kKey, Required},
        {"after", R"("m1")", Optional},
        {"bodies", R"(["m2"])", Optional},
        {"passive", "true", Defaulted}}},
      {"Hydrate", {{"key", kKey, Required}, {"message", R"("m1")", Required}}},
      {"RichBody", {{"key", kKey, Required}, {"message", R"("m1")", Required}, {"passive", "true", Defaulted}}},
      {"Body", {{"key", kKey, Required}, {"message", R"("m1")", Required}}},
      {"CloseReaderFor", {{"open", "42", Required}}},
      {"Open", {{"key", kKey, Required}, {"view", kView, Required}, {"revision", "9", Required}}},
      {"InboxSplits",
       {{"mailbox", R"("@inboxes")", Required},
        {"saved", R"([{"id":"s1","name":"Work","query":"from:boss"}])", Required},
        {"read", R"({"Members":[{"account":"a1","id":"c1"}]})", Required}}},
      {"StackPreview", {{"view", kView, Required}, {"stack", R"("news")", Required}, {"limit", "12", Required}}},
      {"ListChanges", {{"scope", R"("@inboxes")", Required}, {"since", "3", Required}, {"limit", "100", Required}}},
      {"Summaries", {{"scope", R"("@inboxes")", Required}, {"keys", R"([["a1","c1"]])", Required}}},
      {"MonthCounts", {{"scope", R"("@inboxes")", Required}}},
      {"NewMail", {{"after", "-1", Required}, {"limit", "10", Required}, {"for_notification", "true", Defaulted}}},
      {"VisibleScope", {{"account", R"("a1")", Required}, {"scope", R"("@inboxes")", Required}}},
      {"RowsInView", {{"account", R"("a1")", Required}, {"conversations", R"(["c1","c2"])", Required}}},
      {"SyncPages", {{"account", R"("a1")", Required}, {"max_pages", "3", Required}}},
      {"Files",
       {{"text", R"("pdf")", Required},
        {"scope", R"("@inboxes")", Required},
        {"conversation", kKey, Optional},
        {"after", R"("n1")", Optional},
        {"limit", "50", Required}}},
      {"SenderChoice",
       {{"account", R"("a1")", Required}, {"sender", R"("ann@example.com")", Required}, {"choice", R"("yes")", Optional}}},
      {"Screener", {{"on", "true", Required}}},
  };
  return all;
}

// {"Kind":{...}} with the fields `keep` lets through, each with `value_of`.
template <class Keep, class ValueOf>
std::string object_command(const Kind& k, Keep keep, ValueOf value_of, bool reversed = false) {
  std::vector<std::string> members;
  for (size_t i = 0; i < k.fields.size(); ++i) {
    if (!keep(i)) continue;
    std::string m = "\"" + std::string(k.fields[i].key) + "\":" + std::string(value_of(i));
    members.push_back(std::move(m));
  }
  if (reversed) std::reverse(members.begin(), members.end());
  std::string out = "{\"" + std::string(k.name) + "\":{";
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}}";
}

std::string full_object(const Kind& k, bool reversed = false) {
  return object_command(
      k, [](size_t) { return true; }, [&](size_t i) { return k.fields[i].json; }, reversed);
}

// {"Kind":[...]} with the first n field values.
std::string array_command(const Kind& k, size_t n) {
  std::string out = "{\"" + std::string(k.name) + "\":[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += i < k.fields.size() ? std::string(k.fields[i].json) : std::string("1");
  }
  return out + "]}";
}

std::string full_of(std::string_view name) {
  for (const auto& k : kinds())
    if (k.name == name) return full_object(k);
  ADD_FAILURE() << "no kind " << name;
  return {};
}

std::string outcome(const cj::ReadResult<Command>& r) { return r ? "(read)" : r.error().text(); }

cj::ReadResult<Command> from_parsed(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return orvel_core::Err(v.error());
  return cj::from_value<Command>(*v);
}

// The message without its position.
std::string bare(std::string m) {
  size_t at = m.rfind(" at line ");
  if (at != std::string::npos) m.resize(at);
  return m;
}

std::string text_outcome(std::string_view in) {
  std::string t = outcome(cj::from_text<Command>(in));
  EXPECT_EQ(t, outcome(cj::from_bytes<Command>(in))) << "text and bytes differ";
  return t;
}

std::string value_outcome(std::string_view in) { return outcome(from_parsed(in)); }

TEST(ReadingCommands, EveryKindReadsAlikeInBothFormsAndFromEverySource) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string in = full_object(k);
    auto t = cj::from_text<Command>(in);
    ASSERT_TRUE(t) << in << ": " << t.error().text();
    auto b = cj::from_bytes<Command>(in);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, *t);
    auto v = from_parsed(in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, *t);
    auto r = cj::from_text<Command>(full_object(k, true));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *t);
    auto a = cj::from_text<Command>(array_command(k, k.fields.size()));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, *t);
    EXPECT_EQ(value_outcome(array_command(k, k.fields.size())), "invalid type: sequence, expected struct variant");
  }
}

TEST(ReadingCommands, MissingRequiredFieldsAreNamedInDeclaredOrder) {
  for (const auto& k : kinds()) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      if (k.fields[i].cls != Cls::Required) continue;
      // Every required field from the i-th on is missing.
      const std::string in = object_command(
          k, [&](size_t j) { return j < i || k.fields[j].cls != Cls::Required; },
          [&](size_t j) { return k.fields[j].json; });
      SCOPED_TRACE(in);
      const std::string want = "missing field `" + std::string(k.fields[i].key) + "`";
      EXPECT_EQ(bare(text_outcome(in)), want);
      EXPECT_EQ(value_outcome(in), want);
    }
  }
}

TEST(ReadingCommands, ShortArraysNameTheKind) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    const size_t n = k.fields.size();
    size_t shortest = n;  // defaulted fields may be left off the end
    while (shortest > 0 && k.fields[shortest - 1].cls == Cls::Defaulted) --shortest;
    ASSERT_GT(shortest, 0u);
    const std::string want = "invalid length " + std::to_string(shortest - 1) + ", expected struct variant Command::" +
                             std::string(k.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    EXPECT_EQ(bare(text_outcome(array_command(k, shortest - 1))), want);
    EXPECT_EQ(text_outcome(array_command(k, shortest)), "(read)");
    EXPECT_EQ(bare(text_outcome(array_command(k, n + 1))), "trailing characters");
  }
}

TEST(ReadingCommands, NullIsAbsenceOnlyForOptionalFields) {
  for (const auto& k : kinds()) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      const std::string with_null = object_command(
          k, [](size_t) { return true; },
          [&](size_t j) { return j == i ? std::string_view("null") : k.fields[j].json; });
      SCOPED_TRACE(with_null);
      if (k.fields[i].cls == Cls::Optional) {
        const std::string without = object_command(
            k, [&](size_t j) { return j != i; }, [&](size_t j) { return k.fields[j].json; });
        auto a = cj::from_text<Command>(with_null);
        auto b = cj::from_text<Command>(without);
        ASSERT_TRUE(a) << a.error().text();
        ASSERT_TRUE(b) << b.error().text();
        EXPECT_EQ(*a, *b);
        auto v = from_parsed(with_null);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(*v, *b);
      } else if (k.fields[i].key == "read") {
        // A tagged value is a string or an object.
        EXPECT_EQ(bare(text_outcome(with_null)), "expected value");
        EXPECT_EQ(value_outcome(with_null), "invalid type: null, expected string or map");
      } else {
        // Null is a value of the wrong type for a required or defaulted field.
        EXPECT_EQ(bare(text_outcome(with_null)).substr(0, 28), "invalid type: null, expected");
        EXPECT_EQ(value_outcome(with_null).substr(0, 28), "invalid type: null, expected");
      }
    }
  }
}

TEST(ReadingCommands, AFieldGivenTwiceIsRefusedFromText) {
  for (const auto& k : kinds()) {
    for (size_t i = 0; i < k.fields.size(); ++i) {
      // An optional field is refused twice even when its first value was null;
      // the second value, never valid, is not looked at.
      const Field& f = k.fields[i];
      std::string in = object_command(
          k, [](size_t) { return true; },
          [&](size_t j) { return j == i ? std::string_view(R"([1,{"x":2}])") : k.fields[j].json; });
      in.insert(in.find('{', 1) + 1,
                "\"" + std::string(f.key) + "\":" + std::string(f.cls == Cls::Optional ? "null" : f.json) + ",");
      SCOPED_TRACE(in);
      EXPECT_EQ(bare(text_outcome(in)), "duplicate field `" + std::string(k.fields[i].key) + "`");
    }
  }
}

list::ViewQuery shelf_view() {
  list::ViewQuery q;
  q.preset = orvel_core::views::PresetId::Shelf;
  q.epoch = 7;
  q.limit = 50;
  return q;
}

TEST(ReadingCommands, FieldsHoldTheirValues) {
  const list::Key key{"a1", "c1"};
  struct Case {
    std::string in;
    Command want;
  };
  using Choice = answer::SenderChoiceKind;
  const std::vector<Case> cases = {
      // Search and people.
      {full_of("People"), People{"a1", "an", 5}},
      {R"({"SearchMail":["hello","@inboxes",20,null]})", SearchMail{"hello", "@inboxes", 20, std::nullopt}},
      {R"({"SearchServer":{"text":"","scope":"@account:a1","limit":0}})", SearchServer{"", "@account:a1", 0}},
      {full_of("SearchMessages"),
       SearchMessages{"hello", "@inboxes", {{"a1", "m1"}, {"a2", "m9"}},
                      std::tuple<int64_t, std::string, std::string>{1700000000000, "a1", "m2"}, 201, true, "s1",
                      {{"s1", "Work", "from:boss"}}}},
      {R"({"SearchMessages":{"text":"x","scope":"@inboxes","remote_hits":[],"limit":1,"conversations":false,"saved":[]}})",
       SearchMessages{"x", "@inboxes", {}, std::nullopt, 1, false, std::nullopt, {}}},
      {full_of("WatchEvents"), WatchEvents{-1, 100, "a1", {"message.new", "send.failed"}}},
      {R"({"WatchEvents":{"after":9223372036854775807,"limit":18446744073709551615,"types":[]}})",
       WatchEvents{INT64_MAX, UINT64_MAX, std::nullopt, {}}},
      // Conversation reader.
      {R"({"Reader":{"key":{"account":"a1","id":"c1"},"page":3}})", Reader{key, std::nullopt}},
      {R"({"Reader":[["a1","c1"],null]})", Reader{key, std::nullopt}},
      {R"({"ReaderWithBodies":{"key":["a1","c1"]}})", ReaderWithBodies{key, std::nullopt, std::nullopt, false}},
      {R"({"ReaderWithBodies":{"key":["a1","c1"],"bodies":[]}})",
       ReaderWithBodies{key, std::nullopt, std::vector<std::string>{}, false}},
      {R"({"ReaderWithBodies":[["a1","c1"],"m1",["m2"]]})",
       ReaderWithBodies{key, "m1", std::vector<std::string>{"m2"}, false}},
      {full_of("ReaderWithBodies"), ReaderWithBodies{key, "m1", std::vector<std::string>{"m2"}, true}},
      {R"({"RichBody":{"key":["a1","c1"],"message":"m1"}})", RichBody{key, "m1", false}},
      {R"({"RichBody":[["a1","c1"],"m1"]})", RichBody{key, "m1", false}},
      {R"({"FindInConversation":{"key":["a1","c1"],"text":"   "}})", FindInConversation{key, "   "}},
      {R"({"ConversationTriage":{"keys":[]}})", ConversationTriage{{}}},
      {R"({"CloseReaderFor":{"open":0}})", CloseReaderFor{0}},
      {full_of("Open"), Open{key, shelf_view(), 9}},
      // Lists, views and splits.
      {R"({"InboxSplits":{"mailbox":"@inboxes","saved":[],"read":"Counts"}})",
       InboxSplits{"@inboxes", {}, list::SplitRead::Counts{}}},
      {full_of("InboxSplits"),
       InboxSplits{"@inboxes", {{"s1", "Work", "from:boss"}}, list::SplitRead::Members{{key}}}},
      {R"({"InboxSplits":["@inboxes",[],{"Page":{"split":"s1","text":"","unread_only":true,"limit":20}}]})",
       InboxSplits{"@inboxes", {}, list::SplitRead::Page{"s1", "", true, 20, std::nullopt}}},
      {full_of("StackPreview"), StackPreview{shelf_view(), "news", 12}},
      {R"({"ListChanges":["@inboxes",3,0]})", ListChanges{"@inboxes", 3, 0}},
      {full_of("Summaries"), Summaries{"@inboxes", {key}}},
      {R"({"NewMail":{"after":-1,"limit":10,"for_notification":false}})", NewMail{-1, 10, false}},
      {R"({"NewMail":[-1,10]})", NewMail{-1, 10, false}},
      {R"({"RowsInView":{"account":"a1","conversations":[]}})", RowsInView{"a1", {}}},
      {R"({"SyncPages":{"account":"a1","max_pages":0}})", SyncPages{"a1", 0}},
      {R"({"Files":{"text":"pdf","scope":"@inboxes","limit":50}})",
       Files{"pdf", "@inboxes", std::nullopt, std::nullopt, 50}},
      {full_of("Files"), Files{"pdf", "@inboxes", key, "n1", 50}},
      {R"({"SenderChoice":{"account":"a1","sender":" Ann@Example.com "}})",
       SenderChoice{"a1", " Ann@Example.com ", std::nullopt}},
      {R"({"SenderChoice":["a1","ann@example.com","keep"]})", SenderChoice{"a1", "ann@example.com", Choice::Keep}},
      {full_of("SenderChoice"), SenderChoice{"a1", "ann@example.com", Choice::Yes}},
      {R"({"SenderChoice":{"account":"a1","sender":"s","choice":{"no":null}}})", SenderChoice{"a1", "s", Choice::No}},
      {R"({"Screener":[true]})", Screener{true}},
      {R"({"Screener":{"on":false}})", Screener{false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = cj::from_text<Command>(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
  }
}

TEST(ReadingCommands, ValuesOfTheWrongKindAreRefused) {
  struct Case {
    std::string_view in;
    std::string_view text;   // without the position
    std::string_view value;  // empty: as from text
  };
  const std::vector<Case> cases = {
      {R"({"CloseReaderFor":{"open":-1}})", "invalid value: integer `-1`, expected u64", ""},
      {R"({"CloseReaderFor":{"open":1.5}})", "invalid type: floating point `1.5`, expected u64", ""},
      {R"({"CloseReaderFor":{"open":"1"}})", R"(invalid type: string "1", expected u64)", ""},
      {R"({"ListChanges":{"scope":"s","since":-1,"limit":1}})", "invalid value: integer `-1`, expected u64", ""},
      {R"({"ListChanges":{"scope":"s","since":1,"limit":"x"}})", R"(invalid type: string "x", expected u64)", ""},
      {R"({"WatchEvents":{"after":1,"limit":-1,"types":[]}})", "invalid value: integer `-1`, expected u64", ""},
      {R"({"WatchEvents":{"after":9223372036854775808,"limit":1,"types":[]}})",
       "invalid value: integer `9223372036854775808`, expected i64", ""},
      {R"({"WatchEvents":{"after":1,"limit":1,"types":[1]}})", "invalid type: integer `1`, expected a string", ""},
      {R"({"SearchMessages":{"text":"x","scope":"s","remote_hits":[],"limit":1,"conversations":null,"saved":[]}})",
       "invalid type: null, expected a boolean", ""},
      {R"({"SearchMessages":{"text":"x","scope":"s","remote_hits":[],"after":[5,"a"],"limit":1,"conversations":true,"saved":[]}})",
       "invalid length 2, expected a tuple of size 3", ""},
      {R"({"SearchMessages":{"text":"x","scope":"s","remote_hits":[],"after":[5,"a",3],"limit":1,"conversations":true,"saved":[]}})",
       "invalid type: integer `3`, expected a string", ""},
      {R"({"SearchMessages":{"text":"x","scope":"s","remote_hits":[],"after":[5,"a","m","n"],"limit":1,"conversations":true,"saved":[]}})",
       "trailing characters", "invalid length 4, expected fewer elements in array"},
      {R"({"SearchMessages":{"text":"x","scope":"s","remote_hits":[{"account":"a"}],"limit":1,"conversations":true,"saved":[]}})",
       "missing field `id`", ""},
      {R"({"SearchMessages":{"text":"x","scope":"s","remote_hits":[],"limit":1,"conversations":true,"saved":[{"id":"s","name":"n"}]}})",
       "missing field `query`", ""},
      {R"({"ReaderWithBodies":{"key":["a1","c1"],"bodies":[1]}})", "invalid type: integer `1`, expected a string", ""},
      {R"({"RichBody":{"key":["a1","c1"],"message":"m","passive":null}})", "invalid type: null, expected a boolean", ""},
      {R"({"Hydrate":{"key":["a1","c1"],"message":5}})", "invalid type: integer `5`, expected a string", ""},
      {R"({"Reader":{"key":["a1"]}})", "invalid length 1, expected struct Key with 2 elements", ""},
      {R"({"Open":{"key":["a1","c1"],"view":{},"revision":1}})", "missing field `preset`", ""},
      {R"({"Open":{"key":["a1","c1"],"view":5,"revision":1}})", "invalid type: integer `5`, expected struct ViewQuery",
       ""},
      {R"({"Open":{"key":["a1","c1"],"revision":-1}})", "invalid value: integer `-1`, expected u64", ""},
      {R"({"InboxSplits":{"mailbox":"m","saved":[],"read":"Members"}})",
       "invalid type: unit variant, expected newtype variant", ""},
      {R"({"InboxSplits":{"mailbox":"m","saved":[],"read":"Folder"}})",
       "unknown variant `Folder`, expected one of `Counts`, `Members`, `Page`", ""},
      {R"({"ConversationTriage":{"keys":{}}})", "invalid type: map, expected a sequence", ""},
      {R"({"RowsInView":{"account":"a","conversations":null}})", "invalid type: null, expected a sequence", ""},
      {R"({"Files":{"text":"t","scope":"s","conversation":"c1","limit":1}})",
       R"(invalid type: string "c1", expected struct Key)", ""},
      {R"({"SenderChoice":{"account":"a","sender":"s","choice":"Yes"}})",
       "unknown variant `Yes`, expected one of `keep`, `yes`, `no`", ""},
      {R"({"SenderChoice":{"account":"a","sender":"s","choice":"maybe"}})",
       "unknown variant `maybe`, expected one of `keep`, `yes`, `no`", ""},
      {R"({"Screener":{"on":1}})", "invalid type: integer `1`, expected a boolean", ""},
      {R"({"Screener":{}})", "missing field `on`", ""},
      {R"({"NewMail":{"after":1.0,"limit":1}})", "invalid type: floating point `1.0`, expected i64", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = text_outcome(c.in);
    EXPECT_EQ(bare(t), c.text);
    EXPECT_NE(t.find(" at line 1 column "), std::string::npos) << t;
    EXPECT_EQ(value_outcome(c.in), c.value.empty() ? c.text : c.value);
  }
}

TEST(ReadingCommands, ArraysMustHoldEveryOptionalElement) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      // Elements are taken by position: the limit lands in the place of the conversation.
      {R"({"Files":["pdf","@inboxes",50]})", "invalid type: integer `50`, expected struct Key"},
      {R"({"Files":["pdf","@inboxes",null]})",
       "invalid length 3, expected struct variant Command::Files with 5 elements"},
      {R"({"Files":["pdf","@inboxes",null,null]})",
       "invalid length 4, expected struct variant Command::Files with 5 elements"},
      {R"({"SearchMail":["hello","@inboxes",20]})",
       "invalid length 3, expected struct variant Command::SearchMail with 4 elements"},
      {R"({"Reader":[["a1","c1"]]})", "invalid length 1, expected struct variant Command::Reader with 2 elements"},
      {R"({"Screener":[]})", "invalid length 0, expected struct variant Command::Screener with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bare(text_outcome(c.in)), c.want);
  }
}

}  // namespace
}  // namespace orvel_api::command::testing
