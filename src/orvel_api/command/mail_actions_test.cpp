// The payloads of the mail-changing commands: every kind's fields, their
// classes and order, read alike from JSON text, JSON bytes and a parsed value,
// and the refusals of the records and of the values nested in them.

#include "orvel_api/command/mail_actions.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_api/command/testing.hpp"
#include "orvel_core/json/json.hpp"

namespace orvel_api::command::testing {
namespace {

// The kinds as alternatives of a command set tagged like the engine's.
struct Command {
  using Variant =
      std::variant<ExportMessages, CreateLabel, RenameLabel, DeleteLabel, LabelImpact, LookUpMessages, TrashMessages,
                   Snooze, AllowImages, SubmitMail, SubmitMailAll, SubmitMailKeys, SubmitMailBatch, SentCounts, Act,
                   FollowUp, Mute, Block>;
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
      {"ExportMessages",
       {{"key", kKey, Required}, {"message", R"("m1")", Optional}, {"dir", R"("/home/ann/out")", Required}}},
      {"CreateLabel", {{"account", R"("a1")", Required}, {"name", R"("Work/Projects")", Required}}},
      {"RenameLabel",
       {{"account", R"("a1")", Required}, {"label", R"("Label_7")", Required}, {"name", R"("Clients")", Required}}},
      {"DeleteLabel", {{"account", R"("a1")", Required}, {"label", R"("Label_7")", Required}}},
      {"LabelImpact", {{"account", R"("a1")", Required}, {"label", R"("Label_7")", Required}}},
      {"LookUpMessages",
       {{"account", R"("a1")", Required},
        {"mid", R"("<x1@example.com>")", Optional},
        {"entries", R"(["18c2f","18c30"])", Required}}},
      {"TrashMessages", {{"account", R"("a1")", Required}, {"entries", R"(["m1","m2"])", Required}}},
      {"Snooze", {{"key", kKey, Required}, {"until_ms", "1700000000000", Required}}},
      {"AllowImages",
       {{"sender", R"("news@example.com")", Required},
        {"account", R"("a1")", Optional},
        {"added_ms", "1700000000000", Optional}}},
      {"SubmitMail",
       {{"key", kKey, Required},
        {"scope", R"("@inboxes")", Required},
        {"revision", "9", Required},
        {"action", R"({"Label":{"collection":"L1","apply":true}})", Tagged}}},
      {"SubmitMailAll",
       {{"scope", R"("@inboxes")", Required},
        {"revision", "9", Required},
        {"action", R"("Archive")", Tagged},
        {"except", R"([["a1","c2"]])", Required}}},
      {"SubmitMailKeys",
       {{"scope", R"("@starred")", Required},
        {"revision", "9", Required},
        {"action", R"({"Read":true})", Tagged},
        {"keys", R"([{"account":"a1","id":"c1"},["a2","c7"]])", Required}}},
      {"SubmitMailBatch",
       {{"preview", "true", Defaulted},
        {"scope", R"("@inboxes")", Required},
        {"conversations", R"(["c1","c2"])", Required},
        {"action", R"({"Move":{"collection":"INBOX"}})", Optional}}},
      {"SentCounts", {{"account", R"("a1")", Required}}},
      {"Act",
       {{"target", R"({"Thread":{"account":"a1","id":"c1"}})", Tagged},
        {"view", kView, Required},
        {"revision", "3", Required},
        {"edit", R"({"Star":true})", Tagged}}},
      {"FollowUp",
       {{"target", R"({"Draft":{"account":"a1","id":"d1"}})", Tagged},
        {"until_ms", "1700000000000", Required}}},
      {"Mute", {{"key", kKey, Required}, {"on", "true", Required}}},
      {"Block",
       {{"address", R"(" ann@example.com ")", Required},
        {"name", R"("Ann")", Required},
        {"on", "true", Required},
        {"from", kKey, Optional}}},
  };
  return all;
}

std::string full_of(std::string_view name) { return testing::full_of(kinds(), name); }

TEST(MailActionCommands, EveryKindReadsAlikeInBothFormsAndFromEverySource) {
  every_kind_reads_alike<Command>(kinds());
}

TEST(MailActionCommands, MissingRequiredFieldsAreNamedInDeclaredOrder) {
  missing_required_fields_are_named_in_order<Command>(kinds());
}

TEST(MailActionCommands, ShortAndLongArraysNameTheKind) {
  arrays_name_the_kind<Command>(kinds(), "Command");
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    // An empty array stops at the first field that may not be left out.
    size_t first = 0;
    while (first < k.fields.size() && k.fields[first].cls == Cls::Defaulted) ++first;
    EXPECT_EQ(bare(text_outcome<Command>(array_command(k, 0))), array_length_refusal(k, first, "Command"));
  }
  a_trailing_comma_is_refused<Command>(kinds());
}

TEST(MailActionCommands, APayloadOfAnotherKindNamesTheVariantFromTextOnly) {
  payloads_of_other_json_kinds_are_refused<Command>(kinds(), "Command");
}

TEST(MailActionCommands, NullIsAbsenceOnlyForOptionalFields) {
  null_is_absence_only_for_optional_fields<Command>(kinds());
}

TEST(MailActionCommands, AFieldGivenTwiceIsRefusedFromText) {
  a_field_given_twice_is_refused<Command>(kinds());
}

TEST(MailActionCommands, KeysOfOtherNamesAreSkippedWhateverTheyHold) {
  foreign_keys_are_skipped<Command>(kinds(), {R"("Extra":[1,{"on":null,"key":[]}],"KEY":null)"});
}

TEST(MailActionCommands, FieldsHoldTheirValues) {
  const list::Key key{"a1", "c1"};
  using mail::MailAction;
  const std::vector<ReadCase<Command>> cases = {
      // Single messages, labels, snooze and images.
      {full_of("ExportMessages"), ExportMessages{key, "m1", "/home/ann/out"}},
      {R"({"ExportMessages":{"key":["a1","c1"],"dir":"/tmp"}})", ExportMessages{key, std::nullopt, "/tmp"}},
      {R"({"ExportMessages":{"key":["a1","c1"],"message":null,"dir":"/tmp"}})",
       ExportMessages{key, std::nullopt, "/tmp"}},
      {R"({"ExportMessages":[["a1","c1"],null,"/tmp"]})", ExportMessages{key, std::nullopt, "/tmp"}},
      // Names are handed on untrimmed; the handler applies the name rules.
      {R"({"CreateLabel":{"account":"a1","name":"  /Work/  "}})", CreateLabel{"a1", "  /Work/  "}},
      {R"({"CreateLabel":{"account":"a1","name":"Work","colour":{"bg":"#fff"}}})", CreateLabel{"a1", "Work"}},
      {R"({"CreateLabel":["",""]})", CreateLabel{"", ""}},
      {full_of("RenameLabel"), RenameLabel{"a1", "Label_7", "Clients"}},
      {R"({"DeleteLabel":["a1","Label_7"]})", DeleteLabel{"a1", "Label_7"}},
      {R"({"LabelImpact":{"label":"Label_7","account":"a1"}})", LabelImpact{"a1", "Label_7"}},
      {R"({"LookUpMessages":{"account":"a1","entries":[]}})", LookUpMessages{"a1", std::nullopt, {}}},
      {full_of("LookUpMessages"), LookUpMessages{"a1", "<x1@example.com>", {"18c2f", "18c30"}}},
      {R"({"TrashMessages":{"account":"a1","entries":[]}})", TrashMessages{"a1", {}}},
      {R"({"TrashMessages":["a1",["m1","m1"]]})", TrashMessages{"a1", {"m1", "m1"}}},
      {R"({"Snooze":{"key":["a1","c1"],"until_ms":-1}})", Snooze{key, -1}},
      {R"({"Snooze":[["a1","c1"],9223372036854775807]})", Snooze{key, INT64_MAX}},
      {R"({"AllowImages":{"sender":"example.com"}})", AllowImages{"example.com", std::nullopt, std::nullopt}},
      {R"({"AllowImages":["example.com",null,null]})", AllowImages{"example.com", std::nullopt, std::nullopt}},
      {full_of("AllowImages"), AllowImages{"news@example.com", "a1", 1700000000000}},
      {R"({"AllowImages":{"sender":"x","added_ms":-9223372036854775808}})",
       AllowImages{"x", std::nullopt, INT64_MIN}},
      // Mail actions.
      {full_of("SubmitMail"), SubmitMail{key, "@inboxes", 9, MailAction::Label{"L1", true}}},
      {R"({"SubmitMail":[["a1","c1"],"@starred",0,{"Trash":null}]})",
       SubmitMail{key, "@starred", 0, MailAction::Trash{}}},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":18446744073709551615,"action":{"Spam":false}}})",
       SubmitMail{key, "s", UINT64_MAX, MailAction::Spam{false}}},
      {full_of("SubmitMailAll"), SubmitMailAll{"@inboxes", 9, MailAction::Archive{}, {{"a1", "c2"}}}},
      {R"({"SubmitMailAll":{"scope":"s","revision":1,"action":{"Move":["Archive"]},"except":[]}})",
       SubmitMailAll{"s", 1, MailAction::Move{"Archive"}, {}}},
      {full_of("SubmitMailKeys"), SubmitMailKeys{"@starred", 9, MailAction::Read{true}, {key, {"a2", "c7"}}}},
      {R"({"SubmitMailKeys":["s",2,{"Star":false},[]]})", SubmitMailKeys{"s", 2, MailAction::Star{false}, {}}},
      {full_of("SubmitMailBatch"),
       SubmitMailBatch{true, "@inboxes", {"c1", "c2"}, MailAction{MailAction::Move{"INBOX"}}}},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":["c1"]}})",
       SubmitMailBatch{false, "s", {"c1"}, std::nullopt}},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":[],"action":null,"preview":false}})",
       SubmitMailBatch{false, "s", {}, std::nullopt}},
      {R"({"SubmitMailBatch":[false,"s",["c1"],"Archive"]})",
       SubmitMailBatch{false, "s", {"c1"}, MailAction{MailAction::Archive{}}}},
      {R"({"SentCounts":["a1"]})", SentCounts{"a1"}},
      // Local edits, follow-ups, mute and block.
      {full_of("Act"), Act{list::Target::Thread{key}, shelf_view(), 3, mail::Edit::Star{true}}},
      {R"({"Act":{"target":{"Stack":"news"},"view":)" + std::string(kView) + R"(,"revision":0,"edit":"Trash"}})",
       Act{list::Target::Stack{orvel_domain::statics::keep("news")}, shelf_view(), 0, mail::Edit::Trash{}}},
      {R"({"Act":[{"Thread":["a1","c1"]},)" + std::string(kView) + R"(,3,{"Archive":null}]})",
       Act{list::Target::Thread{key}, shelf_view(), 3, mail::Edit::Archive{}}},
      {full_of("FollowUp"), FollowUp{followup::FollowTarget::Draft{"a1", "d1"}, 1700000000000}},
      {R"({"FollowUp":{"target":{"Conversation":["a1","c1"]},"until_ms":-5}})",
       FollowUp{followup::FollowTarget::Conversation{key}, -5}},
      {R"({"FollowUp":[{"Draft":["a1","d1"]},0]})", FollowUp{followup::FollowTarget::Draft{"a1", "d1"}, 0}},
      {R"({"Mute":{"key":["a1","c1"],"on":false,"why":[{"x":1}]}})", Mute{key, false}},
      {full_of("Mute"), Mute{key, true}},
      // The address is handed on with its white space; the handler trims it.
      {full_of("Block"), Block{" ann@example.com ", "Ann", true, key}},
      {R"({"Block":{"address":"a@b","name":"","on":false,"from":null}})", Block{"a@b", "", false, std::nullopt}},
      {R"({"Block":{"address":"a@b","name":"","on":false}})", Block{"a@b", "", false, std::nullopt}},
      {R"({"Block":["a@b","B",true,null]})", Block{"a@b", "B", true, std::nullopt}},
  };
  each_reads_as(cases);
}

TEST(MailActionCommands, ValuesOfTheWrongKindAreRefused) {
  const std::vector<Refusal> cases = {
      // Integers.
      {R"({"Snooze":{"key":["a1","c1"],"until_ms":"1700000000000"}})",
       R"(invalid type: string "1700000000000", expected i64)", ""},
      {R"({"Snooze":{"key":["a1","c1"],"until_ms":1.5}})", "invalid type: floating point `1.5`, expected i64", ""},
      {R"({"Snooze":{"key":["a1","c1"],"until_ms":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64", ""},
      {R"({"Snooze":{"key":{"account":"a1"},"until_ms":1}})", "missing field `id`", ""},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":-1,"action":"Trash"}})",
       "invalid value: integer `-1`, expected u64", ""},
      {R"({"Act":{"target":{"Stack":"s"},"view":)" R"({"preset":"shelf","route":{"scope":"Inboxes","stack":null,)"
       R"("all":false,"tab":null,"more":false,"open":[]},"epoch":7,"limit":50},"revision":-1,"edit":"Trash"}})",
       "invalid value: integer `-1`, expected u64", ""},
      {R"({"AllowImages":{"sender":"x","added_ms":"now"}})", R"(invalid type: string "now", expected i64)", ""},
      {R"({"FollowUp":{"target":{"Conversation":["a1","c1"]},"until_ms":2.0}})",
       "invalid type: floating point `2.0`, expected i64", ""},
      // Texts, lists and flags.
      {R"({"CreateLabel":{"account":"a1","name":7}})", "invalid type: integer `7`, expected a string", ""},
      {R"({"TrashMessages":{"account":"a1","entries":["m1",2]}})", "invalid type: integer `2`, expected a string",
       ""},
      {R"({"TrashMessages":{"account":"a1","entries":"m1"}})", R"(invalid type: string "m1", expected a sequence)",
       ""},
      {R"({"LookUpMessages":{"account":"a1","mid":5,"entries":[]}})", "invalid type: integer `5`, expected a string",
       ""},
      {R"({"ExportMessages":{"key":["a1","c1"],"dir":null}})", "invalid type: null, expected a string", ""},
      {R"({"Mute":{"key":["a1","c1"],"on":null}})", "invalid type: null, expected a boolean", ""},
      {R"({"Mute":{"key":["a1","c1"],"on":"yes"}})", R"(invalid type: string "yes", expected a boolean)", ""},
      {R"({"SubmitMailBatch":{"preview":null,"scope":"s","conversations":[]}})",
       "invalid type: null, expected a boolean", ""},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":[1]}})", "invalid type: integer `1`, expected a string", ""},
      {R"({"SubmitMailAll":{"scope":"s","revision":1,"action":"Trash","except":[["a1"]]}})",
       "invalid length 1, expected struct Key with 2 elements", ""},
      {R"({"Block":{"address":"a@b","name":"n","on":true,"from":"c1"}})",
       R"(invalid type: string "c1", expected struct Key)", ""},
      // Mail actions.
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":1,"action":"Read"}})",
       "invalid type: unit variant, expected newtype variant", ""},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":1,"action":"archive"}})",
       "unknown variant `archive`, expected one of `Read`, `Star`, `Archive`, `Trash`, `Spam`, `Label`, `Move`", ""},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":1,"action":{"Label":{"collection":"L"}}}})",
       "missing field `apply`", ""},
      {R"({"SubmitMail":{"key":["a1","c1"],"scope":"s","revision":1,"action":{"Label":"L"}}})",
       R"(invalid type: string "L", expected struct variant MailAction::Label)",
       R"(invalid type: string "L", expected struct variant)"},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":[],"action":{"Move":[]}}})",
       "invalid length 0, expected struct variant MailAction::Move with 1 element",
       "invalid type: sequence, expected struct variant"},
      {R"({"SubmitMailBatch":{"scope":"s","conversations":[],"action":5}})", "expected value",
       "invalid type: integer `5`, expected string or map"},
      // Targets and edits.
      {R"({"Act":{"target":"Thread"}})", "invalid type: unit variant, expected newtype variant", ""},
      {R"({"Act":{"target":{"Folder":"x"}}})", "unknown variant `Folder`, expected `Thread` or `Stack`", ""},
      {R"({"Act":{"target":{"Stack":5}}})", "invalid type: integer `5`, expected a string", ""},
      {R"({"Act":{"target":{"Thread":{"account":"a1"}}}})", "missing field `id`", ""},
      {R"({"Act":{"edit":{"Spam":true}}})", "unknown variant `Spam`, expected one of `Read`, `Star`, `Archive`, `Trash`",
       ""},
      {R"({"Act":{"edit":{"Read":null}}})", "invalid type: null, expected a boolean", ""},
      // Follow-up targets.
      {R"({"FollowUp":{"target":"Draft","until_ms":1}})", "invalid type: unit variant, expected struct variant", ""},
      {R"({"FollowUp":{"target":{"Thread":["a1","c1"]},"until_ms":1}})",
       "unknown variant `Thread`, expected `Conversation` or `Draft`", ""},
      {R"({"FollowUp":{"target":{"Draft":{"account":"a1"}},"until_ms":1}})", "missing field `id`", ""},
  };
  each_is_refused<Command>(cases);
}

TEST(MailActionCommands, RefusalsWithTheirPositions) {
  const std::vector<TextCase> cases = {
      {R"({"CreateLabel":{}})", "missing field `account` at line 1 column 17"},
      {R"({"CreateLabel":{"account":"a1"}})", "missing field `name` at line 1 column 31"},
      {R"({"RenameLabel":{"account":"a1","label":"L","name":"x","name":5}})",
       "duplicate field `name` at line 1 column 60"},
      {R"({"Block":{"address":"a@b","on":true}})", "missing field `name` at line 1 column 36"},
      {R"({"Block":{}})", "missing field `address` at line 1 column 11"},
      {R"({"AllowImages":["x"]})",
       "invalid length 1, expected struct variant Command::AllowImages with 3 elements at line 1 column 20"},
      {R"({"SubmitMailBatch":[]})",
       "invalid length 1, expected struct variant Command::SubmitMailBatch with 4 elements at line 1 column 21"},
      {R"({"SentCounts":["a1","a2"]})", "trailing characters at line 1 column 21"},
      {R"({"SentCounts":[]})",
       "invalid length 0, expected struct variant Command::SentCounts with 1 element at line 1 column 16"},
      {R"({"Snooze":5})", "invalid type: integer `5`, expected struct variant Command::Snooze at line 1 column 11"},
  };
  each_text_outcome_with_position_is<Command>(cases);
}

}  // namespace
}  // namespace orvel_api::command::testing
