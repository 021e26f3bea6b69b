// The payloads of the compose and send commands: every kind's fields, their
// classes and order, read alike from JSON text, JSON bytes and a parsed value,
// and the values of their own choices (draft mode, keep, unsubscribe means,
// participation status, base64 bytes).

#include "orvel_api/command/compose.hpp"

#include <gtest/gtest.h>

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

// The compose kinds as alternatives of a command set tagged like the engine's.
struct Command {
  using Variant =
      std::variant<RunSendCheck, BeginSendCheck, BeginDraft, PutDraft, ContinueDraft, Unsubscribe, AttachFile,
                   AttachBytes, AttachPart, RemoveAttachment, ReorderAttachments, Invitation, RespondInvitation,
                   SendLater, Reschedule, SaveDraftParts, UndoDiscardDraft, SaveDraft, Attachment, SaveAttachment,
                   CancelAttachment, DraftRows, DiscardDraft, SendDraft, FlushDraft, ResolveDraft, WriteDraft,
                   SuggestReplies>;
  Variant v;
  Command() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Command(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Command&) const = default;
};
ORVEL_SUM(Command)

constexpr std::string_view kFields =
    R"({"to":["ann@example.com"],"cc":[],"bcc":["bob@example.com"],"subject":"Hi","body":"Hello"})";
constexpr std::string_view kUuid = R"("0b8e7c1e-5d7a-4c1f-9a43-2f6f1d0c9e11")";

const std::vector<Kind>& kinds() {
  using enum Cls;
  static const std::vector<Kind> all = {
      {"RunSendCheck", {{"from", R"("a1")", Required}, {"to", R"("a2")", Required}, {"reply", "true", Required}}},
      {"BeginSendCheck", {{"from", R"("a1")", Required}, {"to", R"("a2")", Required}, {"reply", "true", Required}}},
      {"BeginDraft",
       {{"from", R"("me@example.com")", Optional},
        {"account", R"("a1")", Required},
        {"mode", R"("Reply")", Tagged},
        {"parent", R"("m1")", Optional},
        {"id", kUuid, Trailing}}},
      {"PutDraft",
       {{"id", kUuid, Required},
        {"account", R"("a1")", Required},
        {"mode", R"("Forward")", Tagged},
        {"parent", R"("m1")", Optional},
        {"from", R"("me@example.com")", Optional},
        {"revision", "3", Required},
        {"fields", kFields, Required},
        {"quote", R"("> earlier")", Required}}},
      {"ContinueDraft", {{"account", R"("a1")", Required}, {"entry", R"("e1")", Required}}},
      {"Unsubscribe", {{"key", kKey, Required}, {"message", R"("m1")", Required}, {"how", R"("Mail")", Tagged}}},
      {"AttachFile",
       {{"draft", R"("d1")", Required},
        {"path", R"("/home/ann/report.pdf")", Required},
        {"name", R"("report.pdf")", Required},
        {"mime", R"("application/pdf")", Optional}}},
      {"AttachBytes",
       {{"draft", R"("d1")", Required},
        {"name", R"("hi.txt")", Required},
        {"mime", R"("text/plain")", Required},
        {"bytes", R"("aGk=")", Required},
        {"id", kUuid, Trailing}}},
      {"AttachPart",
       {{"draft", R"("d1")", Required},
        {"key", kKey, Required},
        {"message", R"("m1")", Required},
        {"part", R"("2")", Required}}},
      {"RemoveAttachment", {{"draft", R"("d1")", Required}, {"id", R"("x1")", Required}}},
      {"ReorderAttachments", {{"draft", R"("d1")", Required}, {"ids", R"(["x2","x1"])", Required}}},
      {"Invitation", {{"key", kKey, Required}, {"message", R"("m1")", Required}}},
      {"RespondInvitation",
       {{"key", kKey, Required},
        {"message", R"("m1")", Required},
        {"uid", R"("ev1@example.com")", Required},
        {"answer", R"("Accepted")", Tagged}}},
      {"SendLater", {{"id", R"("d1")", Required}, {"revision", "2", Required}, {"at_ms", "1700000000000", Required}}},
      {"Reschedule", {{"op", "17", Required}, {"at_ms", "1700000000000", Required}}},
      {"SaveDraftParts",
       {{"id", R"("d1")", Required},
        {"revision", "2", Required},
        {"fields", kFields, Required},
        {"quote", R"("> earlier")", Required},
        {"from", R"("me@example.com")", Optional}}},
      {"UndoDiscardDraft", {{"id", R"("d1")", Required}, {"revision", "3", Required}}},
      {"SaveDraft",
       {{"from", R"("me@example.com")", Optional},
        {"id", R"("d1")", Required},
        {"revision", "2", Required},
        {"fields", kFields, Required}}},
      {"Attachment", {{"key", kKey, Required}, {"message", R"("m1")", Required}, {"part", R"("2")", Required}}},
      {"SaveAttachment",
       {{"key", kKey, Required},
        {"message", R"("m1")", Required},
        {"part", R"("2")", Required},
        {"to", R"("/home/ann/report.pdf")", Required},
        {"overwrite", "true", Required}}},
      {"CancelAttachment", {{"request", "42", Required}}},
      {"DraftRows", {{"account", R"("a1")", Optional}, {"limit", "20", Required}}},
      {"DiscardDraft", {{"id", R"("d1")", Required}, {"revision", "3", Required}}},
      {"SendDraft", {{"id", R"("d1")", Required}, {"revision", "3", Required}}},
      {"FlushDraft", {{"id", R"("d1")", Required}}},
      {"ResolveDraft", {{"id", R"("d1")", Required}, {"keep", R"("Local")", Tagged}}},
      {"WriteDraft",
       {{"account", R"("a1")", Required},
        {"conversation", R"("c1")", Optional},
        {"message", R"("m1")", Optional},
        {"to", R"(["bob@example.com"])", Required},
        {"draft", R"("thanks")", Required},
        {"instruction", R"("shorter")", Optional},
        {"signature", R"("-- Ann")", Required}}},
      {"SuggestReplies", {{"account", R"("a1")", Required}, {"conversation", R"("c1")", Required}}},
  };
  return all;
}

std::string full_of(std::string_view name) { return testing::full_of(kinds(), name); }

TEST(ComposeCommands, EveryKindReadsAlikeInBothFormsAndFromEverySource) {
  every_kind_reads_alike<Command>(kinds());
}

TEST(ComposeCommands, PayloadsOfOtherJsonKindsAreRefused) {
  payloads_of_other_json_kinds_are_refused<Command>(kinds(), "Command");
}

TEST(ComposeCommands, MissingRequiredFieldsAreNamedInDeclaredOrder) {
  missing_required_fields_are_named_in_order<Command>(kinds());
}

TEST(ComposeCommands, ArraysHoldEveryFieldButATrailingId) {
  arrays_name_the_kind<Command>(kinds(), "Command");
  a_trailing_comma_is_refused<Command>(kinds());
}

TEST(ComposeCommands, NullIsAbsenceOnlyForOptionalFields) {
  null_is_absence_only_for_optional_fields<Command>(kinds());
}

TEST(ComposeCommands, AFieldGivenTwiceIsRefusedFromText) {
  a_field_given_twice_is_refused<Command>(kinds());
}

TEST(ComposeCommands, ForeignKeysAreSkippedWhateverTheirValue) {
  foreign_keys_are_skipped<Command>(
      kinds(), {R"("note":5)", R"("note":null)", R"("note":[1,[2,{"a":[]}]])", R"("note":{"to":1,"id":null})"});
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    // A foreign key's value must still be well-formed.
    std::string broken = full_object(k);
    broken.insert(broken.find('{', 1) + 1, R"("note":[1,],)");
    EXPECT_EQ(bare(text_outcome<Command>(broken)), "trailing comma");
  }
}

orvel_mail::Fields fields_of_table() {
  orvel_mail::Fields f;
  f.to = {"ann@example.com"};
  f.bcc = {"bob@example.com"};
  f.subject = "Hi";
  f.body = "Hello";
  return f;
}

TEST(ComposeCommands, FieldsHoldTheirValues) {
  const list::Key key{"a1", "c1"};
  const std::string uuid = "0b8e7c1e-5d7a-4c1f-9a43-2f6f1d0c9e11";
  const orvel_mail::Fields fields = fields_of_table();
  using Mode = orvel_mail::Mode;
  using How = reader::UnsubscribeHow;
  using Partstat = orvel_mail::invite::Partstat;
  const std::vector<ReadCase<Command>> cases = {
      // Send checks.
      {full_of("RunSendCheck"), RunSendCheck{"a1", "a2", true}},
      {R"({"BeginSendCheck":["a1","a1",false]})", BeginSendCheck{"a1", "a1", false}},
      // Writing drafts.
      {R"({"BeginDraft":{"account":"a1","mode":"New"}})",
       BeginDraft{std::nullopt, "a1", Mode::New, std::nullopt, std::nullopt}},
      {full_of("BeginDraft"), BeginDraft{"me@example.com", "a1", Mode::Reply, "m1", uuid}},
      {R"({"BeginDraft":{"account":"a1","mode":"ReplyAll","parent":"m1"}})",
       BeginDraft{std::nullopt, "a1", Mode::ReplyAll, "m1", std::nullopt}},
      {R"({"BeginDraft":[null,"a1","Forward","m1"]})",
       BeginDraft{std::nullopt, "a1", Mode::Forward, "m1", std::nullopt}},
      {R"({"BeginDraft":[null,"a1","Forward","m1",null]})",
       BeginDraft{std::nullopt, "a1", Mode::Forward, "m1", std::nullopt}},
      {full_of("PutDraft"), PutDraft{uuid, "a1", Mode::Forward, "m1", "me@example.com", 3, fields, "> earlier"}},
      {R"({"PutDraft":{"id":"x","account":"a1","mode":"New","revision":-4,"fields":{"to":[],"cc":[],"bcc":[],"subject":"","body":""},"quote":""}})",
       PutDraft{"x", "a1", Mode::New, std::nullopt, std::nullopt, -4, {}, ""}},
      {full_of("SaveDraftParts"), SaveDraftParts{"d1", 2, fields, "> earlier", "me@example.com"}},
      {full_of("SaveDraft"), SaveDraft{"me@example.com", "d1", 2, fields}},
      {R"({"SaveDraft":[null,"d1",9223372036854775807,{"to":[],"cc":[],"bcc":[],"subject":"","body":"b"}]})",
       SaveDraft{std::nullopt, "d1", INT64_MAX, orvel_mail::Fields{{}, {}, {}, "", "b"}}},
      // A draft's lifecycle.
      {full_of("ContinueDraft"), ContinueDraft{"a1", "e1"}},
      {R"({"UndoDiscardDraft":["d1",3]})", UndoDiscardDraft{"d1", 3}},
      {R"({"DraftRows":{"limit":0}})", DraftRows{std::nullopt, 0}},
      {R"({"DraftRows":{"account":null,"limit":18446744073709551615}})", DraftRows{std::nullopt, UINT64_MAX}},
      {R"({"DraftRows":[null,1000]})", DraftRows{std::nullopt, 1000}},
      {full_of("DraftRows"), DraftRows{"a1", 20}},
      {full_of("DiscardDraft"), DiscardDraft{"d1", 3}},
      {R"({"FlushDraft":["d1"]})", FlushDraft{"d1"}},
      {full_of("ResolveDraft"), ResolveDraft{"d1", reader::DraftKeep::Local}},
      {R"({"ResolveDraft":{"id":"d1","keep":{"Local":null}}})", ResolveDraft{"d1", reader::DraftKeep::Local}},
      // Sending.
      {full_of("SendLater"), SendLater{"d1", 2, 1700000000000}},
      {R"({"SendLater":["d1",-1,-9223372036854775808]})", SendLater{"d1", -1, INT64_MIN}},
      {R"({"Reschedule":[17,1700000000001]})", Reschedule{17, 1700000000001}},
      {R"({"SendDraft":{"revision":3,"id":"d1"}})", SendDraft{"d1", 3}},
      // Attaching.
      {full_of("AttachFile"), AttachFile{"d1", "/home/ann/report.pdf", "report.pdf", "application/pdf"}},
      {R"({"AttachFile":["d1","report.PDF","report.PDF",null]})",
       AttachFile{"d1", "report.PDF", "report.PDF", std::nullopt}},
      {full_of("AttachBytes"), AttachBytes{"d1", "hi.txt", "text/plain", bytes::Bytes{'h', 'i'}, uuid}},
      {R"({"AttachBytes":["d1","e.bin","application/octet-stream",""]})",
       AttachBytes{"d1", "e.bin", "application/octet-stream", bytes::Bytes{}, std::nullopt}},
      {R"({"AttachBytes":{"draft":"d1","name":"n","mime":"m/x","bytes":"+/8="}})",
       AttachBytes{"d1", "n", "m/x", bytes::Bytes{0xfb, 0xff}, std::nullopt}},
      {full_of("AttachPart"), AttachPart{"d1", key, "m1", "2"}},
      {R"({"AttachPart":["d1",["a1","c1"],"m1","2"]})", AttachPart{"d1", key, "m1", "2"}},
      {full_of("RemoveAttachment"), RemoveAttachment{"d1", "x1"}},
      {full_of("ReorderAttachments"), ReorderAttachments{"d1", {"x2", "x1"}}},
      {R"({"ReorderAttachments":{"draft":"d1","ids":[]}})", ReorderAttachments{"d1", {}}},
      // Saving attachments.
      {full_of("Attachment"), Attachment{key, "m1", "2"}},
      {R"({"Attachment":[{"account":"a1","id":"c1"},"m1","2"]})", Attachment{key, "m1", "2"}},
      {full_of("SaveAttachment"), SaveAttachment{key, "m1", "2", "/home/ann/report.pdf", true}},
      {R"({"SaveAttachment":[["a1","c1"],"m1","2","out.pdf",false]})",
       SaveAttachment{key, "m1", "2", "out.pdf", false}},
      {R"({"CancelAttachment":{"request":18446744073709551615}})", CancelAttachment{UINT64_MAX}},
      // Invitations and unsubscribing.
      {full_of("Unsubscribe"), Unsubscribe{key, "m1", How::Mail}},
      {R"({"Unsubscribe":[["a1","c1"],"m1","OneClick"]})", Unsubscribe{key, "m1", How::OneClick}},
      {R"({"Unsubscribe":{"key":["a1","c1"],"message":"m1","how":{"Agent":null}}})",
       Unsubscribe{key, "m1", How::Agent}},
      {R"({"Invitation":{"key":["a1","c1"],"message":"m1","note":"x"}})", Invitation{key, "m1"}},
      {full_of("RespondInvitation"), RespondInvitation{key, "m1", "ev1@example.com", Partstat::Accepted{}}},
      {R"({"RespondInvitation":{"answer":"Tentative","uid":"u","message":"m1","key":["a1","c1"]}})",
       RespondInvitation{key, "m1", "u", Partstat::Tentative{}}},
      // Any status reads; the engine refuses the ones that cannot be sent.
      {R"({"RespondInvitation":[["a1","c1"],"m1","u","NeedsAction"]})",
       RespondInvitation{key, "m1", "u", Partstat::NeedsAction{}}},
      {R"({"RespondInvitation":[["a1","c1"],"m1","u",{"NeedsAction":null}]})",
       RespondInvitation{key, "m1", "u", Partstat::NeedsAction{}}},
      {R"({"RespondInvitation":[["a1","c1"],"m1","u","Delegated"]})",
       RespondInvitation{key, "m1", "u", Partstat::Delegated{}}},
      {R"({"RespondInvitation":[["a1","c1"],"m1","u",{"Other":"X-MAYBE"}]})",
       RespondInvitation{key, "m1", "u", Partstat::Other{"X-MAYBE"}}},
      // Drafting by the agent server.
      {R"({"WriteDraft":{"account":"a1","to":[],"draft":"","signature":""}})",
       WriteDraft{"a1", std::nullopt, std::nullopt, {}, "", std::nullopt, ""}},
      {R"({"WriteDraft":{"account":"a1","conversation":null,"to":[],"draft":" ","instruction":null,"signature":" \n"}})",
       WriteDraft{"a1", std::nullopt, std::nullopt, {}, " ", std::nullopt, " \n"}},
      {full_of("WriteDraft"), WriteDraft{"a1", "c1", "m1", {"bob@example.com"}, "thanks", "shorter", "-- Ann"}},
      {R"({"SuggestReplies":["a1","c1"]})", SuggestReplies{"a1", "c1"}},
  };
  each_reads_as(cases);
}

TEST(ComposeCommands, ValuesOfTheWrongKindAreRefused) {
  const std::vector<Refusal> cases = {
      // Draft mode.
      {R"({"BeginDraft":{"account":"a1","mode":"reply"}})",
       "unknown variant `reply`, expected one of `New`, `Reply`, `ReplyAll`, `Forward`", ""},
      {R"({"BeginDraft":{"account":"a1","mode":"Draft"}})",
       "unknown variant `Draft`, expected one of `New`, `Reply`, `ReplyAll`, `Forward`", ""},
      {R"({"BeginDraft":{"account":"a1","mode":1}})", "expected value", "invalid type: integer `1`, expected string or map"},
      {R"({"BeginDraft":{"account":5,"mode":"New"}})", "invalid type: integer `5`, expected a string", ""},
      {R"({"BeginDraft":{"account":"a1","mode":"New","id":7}})", "invalid type: integer `7`, expected a string", ""},
      // Revisions and times are signed 64-bit integers.
      {R"({"SaveDraft":{"id":"d1","revision":"1","fields":{"to":[],"cc":[],"bcc":[],"subject":"","body":""}}})",
       R"(invalid type: string "1", expected i64)", ""},
      {R"({"SaveDraft":{"id":"d1","revision":1.5,"fields":{"to":[],"cc":[],"bcc":[],"subject":"","body":""}}})",
       "invalid type: floating point `1.5`, expected i64", ""},
      {R"({"SendLater":{"id":"d1","revision":1,"at_ms":1.0}})", "invalid type: floating point `1.0`, expected i64",
       ""},
      {R"({"SendLater":{"id":"d1","revision":1,"at_ms":1e3}})", "invalid type: floating point `1000.0`, expected i64",
       ""},
      {R"({"Reschedule":{"op":9223372036854775808,"at_ms":1}})",
       "invalid value: integer `9223372036854775808`, expected i64", ""},
      {R"({"DiscardDraft":{"id":"d1","revision":null}})", "invalid type: null, expected i64", ""},
      // Draft fields: all five required, lists of texts.
      {R"({"SaveDraft":{"id":"d1","revision":1,"fields":{"to":[],"cc":[],"bcc":[],"subject":""}}})",
       "missing field `body`", ""},
      {R"({"PutDraft":{"id":"x","account":"a1","mode":"New","revision":1,"fields":{"to":"ann@example.com","cc":[],"bcc":[],"subject":"","body":""},"quote":""}})",
       R"(invalid type: string "ann@example.com", expected a sequence)", ""},
      {R"({"PutDraft":{"id":"x","account":"a1","mode":"New","revision":1,"fields":{"to":[],"cc":[],"bcc":[],"subject":"","body":""}}})",
       "missing field `quote`", ""},
      // Unsigned counts.
      {R"({"DraftRows":{"limit":-1}})", "invalid value: integer `-1`, expected u64", ""},
      {R"({"CancelAttachment":{"request":-1}})", "invalid value: integer `-1`, expected u64", ""},
      {R"({"CancelAttachment":{"request":2.5}})", "invalid type: floating point `2.5`, expected u64", ""},
      // Booleans admit no null.
      {R"({"SaveAttachment":{"key":["a1","c1"],"message":"m","part":"p","to":"/t","overwrite":null}})",
       "invalid type: null, expected a boolean", ""},
      {R"({"RunSendCheck":{"from":"a1","to":"a2","reply":"false"}})", R"(invalid type: string "false", expected a boolean)",
       ""},
      {R"({"BeginSendCheck":{"from":"a1","to":"a2","reply":null}})", "invalid type: null, expected a boolean", ""},
      // Keys.
      {R"({"Invitation":["a1","m1"]})", R"(invalid type: string "a1", expected struct Key)",
       "invalid type: sequence, expected struct variant"},
      {R"({"Attachment":{"key":["a1"],"message":"m","part":"p"}})",
       "invalid length 1, expected struct Key with 2 elements", ""},
      {R"({"Attachment":{"key":{"account":"a1"},"message":"m","part":"p"}})", "missing field `id`", ""},
      // Bytes are canonical standard base64.
      {R"({"AttachBytes":{"draft":"d","name":"n","mime":"m/x","bytes":"aGk"}})", "not base64", ""},
      {R"({"AttachBytes":{"draft":"d","name":"n","mime":"m/x","bytes":"aGl="}})", "not base64", ""},
      {R"({"AttachBytes":{"draft":"d","name":"n","mime":"m/x","bytes":"-_8="}})", "not base64", ""},
      {R"({"AttachBytes":{"draft":"d","name":"n","mime":"m/x","bytes":"aG k="}})", "not base64", ""},
      {R"({"AttachBytes":{"draft":"d","name":"n","mime":"m/x","bytes":[104,105]}})",
       "invalid type: sequence, expected a string", ""},
      // Keep and unsubscribe means: the names exactly, or the name with null.
      {R"({"ResolveDraft":{"id":"d1","keep":"local"}})", "unknown variant `local`, expected `Local`", ""},
      {R"({"ResolveDraft":{"id":"d1","keep":"Remote"}})", "unknown variant `Remote`, expected `Local`", ""},
      {R"({"ResolveDraft":{"id":"d1","keep":{"Local":{}}}})", "invalid type: map, expected unit", ""},
      {R"({"ResolveDraft":{"id":"d1","keep":{}}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"ResolveDraft":{"id":"d1","keep":true}})", "expected value",
       "invalid type: boolean `true`, expected string or map"},
      {R"({"Unsubscribe":{"key":["a1","c1"],"message":"m","how":"oneClick"}})",
       "unknown variant `oneClick`, expected one of `OneClick`, `Mail`, `Agent`", ""},
      {R"({"Unsubscribe":{"key":["a1","c1"],"message":"m","how":"one-click"}})",
       "unknown variant `one-click`, expected one of `OneClick`, `Mail`, `Agent`", ""},
      {R"({"Unsubscribe":{"key":["a1","c1"],"message":"m","how":"MAIL"}})",
       "unknown variant `MAIL`, expected one of `OneClick`, `Mail`, `Agent`", ""},
      // Participation status.
      {R"({"RespondInvitation":{"key":["a1","c1"],"message":"m","uid":"u","answer":"accepted"}})",
       "unknown variant `accepted`, expected one of `NeedsAction`, `Accepted`, `Tentative`, `Declined`, "
       "`Delegated`, `Other`",
       ""},
      {R"({"RespondInvitation":{"key":["a1","c1"],"message":"m","uid":"u","answer":{"Other":5}}})",
       "invalid type: integer `5`, expected a string", ""},
      // Lists of texts.
      {R"({"WriteDraft":{"account":"a1","to":null,"draft":"","signature":""}})",
       "invalid type: null, expected a sequence", ""},
      {R"({"WriteDraft":{"account":"a1","to":"bob@example.com","draft":"","signature":""}})",
       R"(invalid type: string "bob@example.com", expected a sequence)", ""},
      {R"({"ReorderAttachments":{"draft":"d1","ids":"x1"}})", R"(invalid type: string "x1", expected a sequence)",
       ""},
      {R"({"ReorderAttachments":{"draft":"d1","ids":[1]}})", "invalid type: integer `1`, expected a string", ""},
      // Required texts admit no null.
      {R"({"SuggestReplies":{"account":"a1","conversation":null}})", "invalid type: null, expected a string", ""},
      {R"({"AttachBytes":{"draft":"d","name":"n","mime":null,"bytes":""}})", "invalid type: null, expected a string",
       ""},
  };
  each_is_refused<Command>(cases);
}

TEST(ComposeCommands, ArrayElementsAreTakenByPosition) {
  const std::vector<TextCase> cases = {
      {R"({"BeginDraft":[null,"a1","New"]})",
       "invalid length 3, expected struct variant Command::BeginDraft with 5 elements"},
      {R"({"BeginDraft":[null,"a1","New",null,null,null]})", "trailing characters"},
      // The optional sender is not the one that may be left off.
      {R"({"SaveDraftParts":["d1",1,{"to":[],"cc":[],"bcc":[],"subject":"","body":""},""]})",
       "invalid length 4, expected struct variant Command::SaveDraftParts with 5 elements"},
      // Elements are taken by position: the draft id lands in the place of the sender.
      {R"({"SaveDraft":["d1",1,{"to":[],"cc":[],"bcc":[],"subject":"","body":""}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"AttachFile":["d1","/tmp/a","a"]})",
       "invalid length 3, expected struct variant Command::AttachFile with 4 elements"},
      {R"({"AttachBytes":["d1","n","m/x"]})",
       "invalid length 3, expected struct variant Command::AttachBytes with 5 elements"},
      {R"({"SendLater":["d1",1]})", "invalid length 2, expected struct variant Command::SendLater with 3 elements"},
      {R"({"Attachment":[["a1","c1"],"m1"]})",
       "invalid length 2, expected struct variant Command::Attachment with 3 elements"},
      {R"({"CancelAttachment":[]})", "invalid length 0, expected struct variant Command::CancelAttachment with 1 element"},
      {R"({"FlushDraft":["d1","d2"]})", "trailing characters"},
      {R"({"WriteDraft":["a1",null,null,[],"",null]})",
       "invalid length 6, expected struct variant Command::WriteDraft with 7 elements"},
      {R"({"DraftRows":[5]})", "invalid type: integer `5`, expected a string"},
  };
  each_text_outcome_is<Command>(cases);
}

}  // namespace
}  // namespace orvel_api::command::testing
