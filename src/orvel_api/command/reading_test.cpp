// The payloads of the reading commands: every kind's fields, their classes and
// order, read alike from JSON text, JSON bytes and a parsed value.

#include "orvel_api/command/reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/command/testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::command::testing {
namespace {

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
        {"read", R"({"Members":[{"account":"a1","id":"c1"}]})", Tagged}}},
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

std::string full_of(std::string_view name) { return testing::full_of(kinds(), name); }

TEST(ReadingCommands, EveryKindReadsAlikeInBothFormsAndFromEverySource) {
  every_kind_reads_alike<Command>(kinds());
}

TEST(ReadingCommands, MissingRequiredFieldsAreNamedInDeclaredOrder) {
  missing_required_fields_are_named_in_order<Command>(kinds());
}

TEST(ReadingCommands, ShortArraysNameTheKind) {
  // Defaulted fields may be left off the end.
  arrays_name_the_kind<Command>(kinds(), "Command");
}

TEST(ReadingCommands, NullIsAbsenceOnlyForOptionalFields) {
  null_is_absence_only_for_optional_fields<Command>(kinds());
}

TEST(ReadingCommands, AFieldGivenTwiceIsRefusedFromText) {
  a_field_given_twice_is_refused<Command>(kinds());
}

TEST(ReadingCommands, FieldsHoldTheirValues) {
  const list::Key key{"a1", "c1"};
  using Choice = answer::SenderChoiceKind;
  const std::vector<ReadCase<Command>> cases = {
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
  each_reads_as(cases);
}

TEST(ReadingCommands, ValuesOfTheWrongKindAreRefused) {
  const std::vector<Refusal> cases = {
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
  each_is_refused<Command>(cases);
}

TEST(ReadingCommands, ArraysMustHoldEveryOptionalElement) {
  const std::vector<TextCase> cases = {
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
  each_text_outcome_is<Command>(cases);
}

}  // namespace
}  // namespace orvel_api::command::testing
