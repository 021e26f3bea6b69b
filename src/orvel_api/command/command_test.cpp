// Reading the engine's command set from JSON text, bytes and parsed values:
// the kind names and their order, the three payload shapes, the refusals of
// each source, the nesting budget shared with an enclosing record, and which
// commands only the person's own app may ask for.

#include "orvel_api/command/command.hpp"
#include "orvel_api/command/kinds.hpp"

#include <gtest/gtest.h>

#include <boost/mp11/algorithm.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_api::command {
namespace {

namespace cj = orvel_core::json;

// The kind names in their fixed order, written out independently of the code.
const std::vector<std::string_view> kNames = {
    "RunSendCheck", "RenameAccount", "People", "TestSmtp", "BeginSendCheck", "ConfirmSendCheck",
    "DriveOutgoing", "RetrySend", "BeginDraft", "PutDraft", "Mesh", "ConnectMorvane",
    "DisconnectMorvane", "MorvaneStatus", "SetMorvaneModel", "ContinueDraft", "CleanDrafts",
    "Unsubscribe", "AttachFile", "AttachBytes", "AttachPart", "RemoveAttachment",
    "ReorderAttachments", "ExportMessages", "CreateLabel", "RenameLabel", "DeleteLabel",
    "LabelImpact", "UndoLabel", "DismissRepair", "Discover", "DiscoverAccount", "AddGoogleClient",
    "ListGoogleClients", "SignInClients", "RenameGoogleClient", "RemoveGoogleClient",
    "CheckGoogleClient", "MoveGoogleAccount", "AdoptClients", "NoteIdentityCheck",
    "RefreshIdentities", "LookUpMessages", "TrashMessages", "Invitation", "RespondInvitation",
    "CheckStep", "ProviderFacts", "SetDefaultFrom", "SendAnyway", "Unreadable", "RetryUnreadable",
    "Snooze", "Unsnooze", "Snoozes", "SendLater", "Reschedule", "LaterNow", "AdoptClientNow",
    "RevokeOldGrant", "KeepOldGrant", "QuotaProbe", "CancelSend", "ImageSenders", "AllowImages",
    "ForbidImages", "SetAutoImages", "SetMailboxRole", "SaveDraftParts", "UndoDiscardDraft",
    "SaveDraft", "GetDraft", "ListDrafts", "Attachment", "SaveAttachment", "CancelAttachment",
    "DraftRows", "DiscardDraft", "SendDraft", "UndoSend", "DiscardHeldSend", "Outgoing",
    "ListOutgoing", "ConfigureImapWrites", "SubmitMail", "UndoMail", "SubmitMailAll",
    "SubmitMailKeys", "SubmitMailBatch", "MailReceipt", "MailSummary", "BulkParts", "SentCounts",
    "PrepareImap", "AddPrepared", "DiscardPrepared", "SetImapPassword", "Directory", "View",
    "InboxSplits", "StackPreview", "Search", "SearchMail", "SearchServer", "SearchMessages",
    "WatchEvents", "Locate", "Reader", "ListChanges", "FindInConversation", "ConversationTriage",
    "Summaries", "MonthCounts", "ReaderTail", "ReaderEarlier", "ReaderWithBodies", "Hydrate",
    "RichBody", "Body", "Test", "Add", "Remove", "Sync", "CheckNow", "NewMail", "SetForeground",
    "CheckNew", "NetworkChanged", "CloseReader", "CloseReaderFor", "SetImapIdentity",
    "VisibleScope", "RowsInView", "SyncPages", "CompareGoogleStar", "StarGoogleMessage",
    "DisableGoogleWrites", "DownloadAnyway", "AuthorizeGoogleModify", "CancelGoogle", "FlushDraft",
    "ResolveDraft", "KeepSignIn", "GoogleRedirect", "Probe", "Open", "Act", "Undo", "FollowUp",
    "Unfollow", "FollowUps", "Mute", "Block", "Quiet", "Know", "WriteDraft", "SuggestReplies",
    "Rules", "PutRule", "DeleteRule", "DryRunRule", "RunRule", "UndoRuleRun", "ReadRule", "Files",
    "SenderGroups", "SenderChoice", "Screener", "ScreenedSenders",
};

std::string outcome(const ReadResult& r) { return r ? "(read)" : r.error().text(); }

ReadResult from_parsed(std::string_view in) {
  auto v = cj::parse(in);
  if (!v) return orvel_core::Err(v.error());
  return read_value(*v);
}

// Text and bytes must agree exactly, position included.
ReadResult from_text_checked(std::string_view in) {
  ReadResult t = read_text(in);
  ReadResult b = read_bytes(std::as_bytes(std::span(in.data(), in.size())));
  EXPECT_EQ(outcome(t), outcome(b)) << "text and bytes differ";
  if (t && b) {
    EXPECT_EQ(*t, *b);
  }
  return t;
}

list::Key key(std::string a, std::string id) { return list::Key(std::move(a), std::move(id)); }

TEST(CommandKinds, AllKindsInTheirFixedOrder) {
  const auto& tags = cj::detail::tags<Command>;
  ASSERT_EQ(kind_count, 169u);
  ASSERT_EQ(kNames.size(), 169u);
  for (size_t i = 0; i < kind_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tags[i], kNames[i]);
  }
  EXPECT_EQ(tags.front(), "RunSendCheck");
  EXPECT_EQ(tags[1], "RenameAccount");
  EXPECT_EQ(tags[2], "People");
  EXPECT_EQ(tags[167], "Screener");
  EXPECT_EQ(tags.back(), "ScreenedSenders");
}

TEST(CommandKinds, ShapesAndFieldCounts) {
  size_t unit = 0, one = 0, fields = 0;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kind_count>>([&](auto I) {
    using A = std::variant_alternative_t<I, Command::Variant>;
    switch (cj::detail::alt_kind<A>()) {
      case cj::detail::AltKind::Unit: ++unit; break;
      case cj::detail::AltKind::Newtype: ++one; break;
      case cj::detail::AltKind::Struct: ++fields; break;
    }
  });
  EXPECT_EQ(unit, 15u);
  EXPECT_EQ(one, 48u);
  EXPECT_EQ(fields, 106u);
  // The counts that the array form's long expecting texts name.
  EXPECT_EQ(cj::detail::field_count<TestSmtp>, 8u);
  EXPECT_EQ(cj::detail::field_count<Screener>, 1u);
  EXPECT_EQ(cj::detail::field_count<WriteDraft>, 7u);
}

TEST(CommandKinds, UnknownNameListsEveryKindInOrder) {
  std::string list;
  for (std::string_view n : kNames) {
    if (!list.empty()) list += ", ";
    list += '`';
    list += n;
    list += '`';
  }
  struct Case {
    std::string_view in;
    std::string want_text;
    std::string want_value;
  };
  const std::vector<Case> cases = {
      {R"("mesh")", "unknown variant `mesh`, expected one of " + list + " at line 1 column 6",
       "unknown variant `mesh`, expected one of " + list},
      {R"("")", "unknown variant ``, expected one of " + list + " at line 1 column 2",
       "unknown variant ``, expected one of " + list},
      {R"({"MESH":null})", "unknown variant `MESH`, expected one of " + list + " at line 1 column 7",
       "unknown variant `MESH`, expected one of " + list},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(outcome(from_text_checked(c.in)), c.want_text);
    EXPECT_EQ(outcome(from_parsed(c.in)), c.want_value);
  }
  EXPECT_TRUE(list.starts_with("`RunSendCheck`, `RenameAccount`, `People`, "));
  EXPECT_TRUE(list.ends_with(", `Screener`, `ScreenedSenders`"));
}

TEST(CommandRead, EverySourceReadsTheSameCommand) {
  struct Case {
    std::string_view in;
    Command want;
  };
  const std::vector<Case> cases = {
      {R"("Mesh")", Mesh{}},
      {R"({"Mesh":null})", Mesh{}},
      {R"( { "Mesh" : null } )", Mesh{}},
      // The name is compared after its escapes are undone.
      {R"("M\u0065sh")", Mesh{}},
      {R"({"ScreenedSenders":null})", ScreenedSenders{}},
      {R"({"Undo":7})", Undo{7}},
      {R"({"Undo":-9223372036854775808})", Undo{std::numeric_limits<int64_t>::min()}},
      {R"({"ConfirmSendCheck":9223372036854775807})",
       ConfirmSendCheck{std::numeric_limits<int64_t>::max()}},
      {R"({"CheckNow":null})", CheckNow{std::nullopt}},
      {R"({"CheckNow":"a1"})", CheckNow{"a1"}},
      {R"({"Sync":"a1"})", Sync{"a1"}},
      {R"({"Search":""})", Search{""}},
      {R"({"SetAutoImages":false})", SetAutoImages{false}},
      {R"({"SetForeground":true})", SetForeground{true}},
      {R"({"Unsnooze":{"account":"a","id":"c"}})", Unsnooze{key("a", "c")}},
      {R"({"NetworkChanged":"Metered"})", NetworkChanged{accounts::NetworkPath::Metered}},
      {R"({"NetworkChanged":{"Offline":null}})", NetworkChanged{accounts::NetworkPath::Offline}},
      {R"({"AddPrepared":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       AddPrepared{*accounts::TestedImap::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")}},
      {R"({"Unfollow":{"Conversation":{"account":"a","id":"c"}}})",
       Unfollow{followup::FollowTarget(followup::FollowTarget::Conversation{key("a", "c")})}},
      {R"({"Know":{"Ask":{"question":"when?"}}})", Know{know::Know(know::Know::Ask{"when?"})}},
      {R"({"Know":{"Morning":{"since_ms":-1}}})", Know{know::Know(know::Know::Morning{-1})}},
      {R"({"Know":{"Interpret":{"text":""}}})", Know{know::Know(know::Know::Interpret{""})}},
      {R"({"Know":{"Write":{"asked":{"question":"q","sources":[],"cites":[],"written":false,"can_write":true}}}})",
       Know{know::Know(know::Know::Write{know::Asked{"q", {}, std::nullopt, {}, false, true}})}},
      {R"({"Screener":{"on":true}})", Screener{true}},
      {R"({"Screener":{"on":false,"x":[1,{"y":[null,{}]}]}})", Screener{false}},
      {R"({"ReaderTail":{"key":{"account":"a","id":"c"},"before":"m1"}})", ReaderTail{key("a", "c")}},
      {R"({"Hydrate":{"key":{"account":"a","id":"c"},"message":"m"}})", Hydrate{key("a", "c"), "m"}},
      {R"({"Body":{"key":{"account":"a","id":"c"},"message":"m","passive":true}})",
       Body{key("a", "c"), "m"}},
      {R"({"RichBody":{"key":{"account":"a","id":"c"},"message":"m","passive":true}})",
       RichBody{key("a", "c"), "m", true}},
      {R"({"ReaderWithBodies":{"key":{"account":"a","id":"c"},"after":null,"bodies":[]}})",
       ReaderWithBodies{key("a", "c"), std::nullopt, std::vector<std::string>{}, false}},
      {R"({"SenderChoice":{"account":"a","sender":"s@x"}})", SenderChoice{"a", "s@x", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = from_text_checked(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    auto v = from_parsed(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(CommandRead, SameFieldsUnderTwoNamesAreTwoKinds) {
  auto h = read_text(R"({"Hydrate":{"key":["a","c"],"message":"m"}})");
  auto b = read_text(R"({"Body":{"key":["a","c"],"message":"m"}})");
  ASSERT_TRUE(h && b);
  EXPECT_TRUE(std::holds_alternative<Hydrate>(h->v));
  EXPECT_TRUE(std::holds_alternative<Body>(b->v));
}

// The array form of a payload's fields is for text and bytes only.
TEST(CommandRead, ArrayFormIsReadFromTextOnly) {
  struct Case {
    std::string_view in;
    Command want;
  };
  const std::vector<Case> cases = {
      {R"({"Screener":[true]})", Screener{true}},
      {R"({"ReaderWithBodies":[["a","c"],null,null]})",
       ReaderWithBodies{key("a", "c"), std::nullopt, std::nullopt, false}},
      {R"({"ReaderWithBodies":[["a","c"],"m",["m"],true]})",
       ReaderWithBodies{key("a", "c"), "m", std::vector<std::string>{"m"}, true}},
      {R"({"RichBody":[["a","c"],"m"]})", RichBody{key("a", "c"), "m", false}},
      {R"({"NewMail":[-1,3]})", NewMail{-1, 3, false}},
      {R"({"InboxSplits":["@inboxes",[],"Counts"]})", InboxSplits{"@inboxes", {}, list::SplitRead{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = from_text_checked(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    EXPECT_EQ(outcome(from_parsed(c.in)), "invalid type: sequence, expected struct variant");
  }
}

TEST(CommandRead, Refusals) {
  struct Case {
    std::string_view in;
    std::string_view text;   // from text and bytes
    std::string_view value;  // from the parsed value; empty: the input does not parse
  };
  const std::vector<Case> cases = {
      // Reaching the kind.
      {"", "EOF while parsing a value at line 1 column 0", ""},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"Mesh":null,"Rules":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"(42)", "expected value at line 1 column 1", "invalid type: integer `42`, expected string or map"},
      {R"([ ])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"(true)", "expected value at line 1 column 1", "invalid type: boolean `true`, expected string or map"},
      {R"({1:null})", "key must be a string at line 1 column 2", ""},
      {R"({"Mesh")", "EOF while parsing an object at line 1 column 7", ""},
      {R"({"Mesh" null})", "expected `:` at line 1 column 9", ""},
      {R"({"Mesh":null)", "EOF while parsing an object at line 1 column 12", ""},
      {R"({"Mesh":null}x)", "trailing characters at line 1 column 14", ""},
      // Kinds without payload.
      {R"({"Mesh":{}})", "invalid type: map, expected unit at line 1 column 8",
       "invalid type: map, expected unit"},
      {R"({"Mesh":0})", "invalid type: integer `0`, expected unit at line 1 column 9",
       "invalid type: integer `0`, expected unit"},
      {R"({"Mesh":nul})", "expected ident at line 1 column 12", ""},
      {R"({"Mesh":)", "EOF while parsing a value at line 1 column 8", ""},
      // Kinds with one value.
      {R"("Undo")", "invalid type: unit variant, expected newtype variant at line 1 column 6",
       "invalid type: unit variant, expected newtype variant"},
      {R"("CheckNow")", "invalid type: unit variant, expected newtype variant at line 1 column 10",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Undo":null})", "invalid type: null, expected i64 at line 1 column 12",
       "invalid type: null, expected i64"},
      {R"({"Undo":"7"})", R"(invalid type: string "7", expected i64 at line 1 column 11)",
       R"(invalid type: string "7", expected i64)"},
      {R"({"Undo":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 11",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"Sync":null})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {R"({"SetAutoImages":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18",
       "invalid type: integer `1`, expected a boolean"},
      // The payload type's own refusal, unchanged.
      {R"({"NetworkChanged":"metered"})",
       "unknown variant `metered`, expected one of `Unknown`, `Offline`, `Metered`, `Constrained`, "
       "`Unmetered` at line 1 column 27",
       "unknown variant `metered`, expected one of `Unknown`, `Offline`, `Metered`, `Constrained`, "
       "`Unmetered`"},
      {R"({"Unsnooze":{"account":"a"}})", "missing field `id` at line 1 column 27", "missing field `id`"},
      // Kinds with named fields.
      {R"("Snooze")", "invalid type: unit variant, expected struct variant at line 1 column 8",
       "invalid type: unit variant, expected struct variant"},
      {R"({"Screener":"on"})",
       R"(invalid type: string "on", expected struct variant Command::Screener at line 1 column 16)",
       R"(invalid type: string "on", expected struct variant)"},
      {R"({"Screener":null})",
       "invalid type: null, expected struct variant Command::Screener at line 1 column 16",
       "invalid type: null, expected struct variant"},
      {R"({"Screener":true})",
       "invalid type: boolean `true`, expected struct variant Command::Screener at line 1 column 16",
       "invalid type: boolean `true`, expected struct variant"},
      {R"({"Snooze":5})", "invalid type: integer `5`, expected struct variant Command::Snooze at line 1 column 11",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"Screener":{}})", "missing field `on` at line 1 column 14", "missing field `on`"},
      {R"({"Screener":{"on":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 19",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"Screener":{"on":"true"}})",
       R"(invalid type: string "true", expected a boolean at line 1 column 24)",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"Screener":{"on":true,"x":[1,]}})", "trailing comma at line 1 column 31", ""},
      {R"({"Screener":{"on":true}x})", "expected value at line 1 column 23", ""},
      {R"({"Screener":[]})",
       "invalid length 0, expected struct variant Command::Screener with 1 element at line 1 column 14",
       "invalid type: sequence, expected struct variant"},
      {R"({"Screener":[true,]})", "trailing comma at line 1 column 19", ""},
      {R"({"Screener":[true,false]})", "trailing characters at line 1 column 19",
       "invalid type: sequence, expected struct variant"},
      {R"({"Screener":[true)", "EOF while parsing a list at line 1 column 17", ""},
      // The first missing field in declaration order is the one named.
      {R"({"Open":{"revision":1}})", "missing field `key` at line 1 column 22", "missing field `key`"},
      {R"({"Open":{"key":["a","c"],"revision":1}})", "missing field `view` at line 1 column 38",
       "missing field `view`"},
      {R"({"NewMail":{}})", "missing field `after` at line 1 column 13", "missing field `after`"},
      // Keys are compared by case.
      {R"({"ReaderTail":{"Key":["a","c"]}})", "missing field `key` at line 1 column 31",
       "missing field `key`"},
      {R"({"ReaderEarlier":{"key":["a","c"],"before":null}})",
       "invalid type: null, expected a string at line 1 column 47", "invalid type: null, expected a string"},
      {R"({"ReaderWithBodies":{"key":["a","c"],"passive":null}})",
       "invalid type: null, expected a boolean at line 1 column 51", "invalid type: null, expected a boolean"},
      {R"({"ReaderWithBodies":[["a","c"]]})",
       "invalid length 1, expected struct variant Command::ReaderWithBodies with 4 elements at line 1 "
       "column 31",
       "invalid type: sequence, expected struct variant"},
      {R"({"ReaderWithBodies":[["a","c"],null,null,false,1]})", "trailing characters at line 1 column 48",
       "invalid type: sequence, expected struct variant"},
      {R"({"Files":["t","s",null,null]})",
       "invalid length 4, expected struct variant Command::Files with 5 elements at line 1 column 28",
       "invalid type: sequence, expected struct variant"},
      {R"({"SenderChoice":["a","s"]})",
       "invalid length 2, expected struct variant Command::SenderChoice with 3 elements at line 1 column 25",
       "invalid type: sequence, expected struct variant"},
      {R"({"SenderChoice":{"account":"a","sender":"s","choice":"Keep"}})",
       "unknown variant `Keep`, expected one of `keep`, `yes`, `no` at line 1 column 59",
       "unknown variant `Keep`, expected one of `keep`, `yes`, `no`"},
      {R"({"CloseReaderFor":{"open":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 28",
       "invalid value: integer `-1`, expected u64"},
      {R"({"NewMail":{"after":0.5,"limit":1}})",
       "invalid type: floating point `0.5`, expected i64 at line 1 column 23",
       "invalid type: floating point `0.5`, expected i64"},
      {R"({"RowsInView":{"account":"a","conversations":["c",1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 51",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(outcome(from_text_checked(c.in)), c.text);
    if (!c.value.empty()) {
      EXPECT_EQ(outcome(from_parsed(c.in)), c.value);
    } else {
      EXPECT_FALSE(cj::parse(c.in)) << "not meant to parse";
    }
  }
}

// A parsed value keeps the last of a repeated key, so only text sees the repeat.
TEST(CommandRead, RepeatedFieldIsRefusedFromTextOnly) {
  const std::string_view in = R"({"Screener":{"on":true,"on":false}})";
  EXPECT_EQ(outcome(from_text_checked(in)), "duplicate field `on` at line 1 column 27");
  auto v = from_parsed(in);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, Command(Screener{false}));
  // Refused before the repeated value is read, whatever it is.
  EXPECT_EQ(outcome(read_text(R"({"Screener":{"on":true,"on":tru}})")),
            "duplicate field `on` at line 1 column 27");
}

// Text and bytes alike come from clients: neither takes a string that is not
// UTF-8, wherever it stands.
TEST(CommandRead, TextAndBytesMustBeUtf8) {
  struct Case {
    std::string name;
    std::string in;
  };
  const std::vector<Case> bad = {
      {"stray byte in a value", "{\"Sync\":\"a\xff\"}"},
      {"in a field", "{\"People\":{\"query\":\"\xfe\",\"limit\":1}}"},
      {"in a field's key", "{\"People\":{\"qu\xc3ry\":\"a\",\"limit\":1}}"},
      {"in an unknown key", "{\"People\":{\"query\":\"a\",\"\x80\":1}}"},
      {"in a skipped value", "{\"People\":{\"query\":\"a\",\"x\":[\"\xc1\xbf\"]}}"},
      {"in the kind's name", "\"Me\xf8sh\""},
      {"in the kind's key", "{\"Sea\xe0\x80\x80rch\":\"a\"}"},
      {"truncated four bytes", "{\"Search\":\"\xf0\x9f\x93\"}"},
      {"overlong", "{\"Search\":\"\xc0\x80\"}"},
      {"surrogate", "{\"Search\":\"\xed\xbf\xbf\"}"},
      {"in the array form", "{\"People\":[\"a\xff\",1]}"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = from_text_checked(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid unicode code point");
    EXPECT_EQ(r.error().line, 1u);
  }
  const std::vector<std::pair<std::string, Command>> good = {
      {"{\"Search\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa8 \xf4\x8f\xbf\xbf\"}",
       Command(Search{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa8 \xf4\x8f\xbf\xbf"})},
      {"{\"Search\":\"\\ud83d\\udce8\"}", Command(Search{"\xf0\x9f\x93\xa8"})},
  };
  for (const auto& [in, want] : good) {
    SCOPED_TRACE(in);
    auto r = from_text_checked(in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want);
  }
}

// A frame that carries a command, as the socket and request bodies do.
struct Frame {
  uint64_t id = 0;
  Command command;
};
ORVEL_RECORD(Frame, id, command)

// Nesting is counted over the whole document: the enclosing record, the
// command's object, the payload and whatever a skipped member holds.
TEST(CommandRead, NestingBudgetIsTheEnclosingDocuments) {
  auto framed = [](size_t open) {
    std::string in = R"({"id":1,"command":{"Screener":{"on":true,"deep":)";
    in.append(open - 3, '[');
    in.append(open - 3, ']');
    in += "}}}";
    return in;
  };
  auto bare = [](size_t open) {
    std::string in = R"({"Screener":{"on":true,"deep":)";
    in.append(open - 2, '[');
    in.append(open - 2, ']');
    in += "}}";
    return in;
  };
  struct Case {
    std::string in;
    bool framed;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {framed(4), true, "(read)"},
      {framed(127), true, "(read)"},
      {framed(128), true, "recursion limit exceeded at line 1 column 173"},
      {bare(127), false, "(read)"},
      {bare(128), false, "recursion limit exceeded at line 1 column 156"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    if (c.framed) {
      auto r = cj::from_text<Frame>(c.in);
      EXPECT_EQ(r ? "(read)" : r.error().text(), c.want);
      if (r) {
        EXPECT_EQ(r->command, Command(Screener{true}));
      }
    } else {
      EXPECT_EQ(outcome(from_text_checked(c.in)), c.want);
    }
  }
}

TEST(CommandRead, EnclosingRecordSeesTheCommandsRefusal) {
  auto r = cj::from_text<Frame>(R"({"id":1,"command":"Undo"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: unit variant, expected newtype variant at line 1 column 24");
  auto v = cj::parse(R"({"id":1,"command":{"Undo":3}})");
  ASSERT_TRUE(v);
  auto f = cj::from_value<Frame>(*v);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->command, Command(Undo{3}));
}

// ---- local_only ----

accounts::ImapInput imap(std::optional<std::string> test_ca, bool fixture_secret_file) {
  accounts::ImapInput in;
  in.name = "n";
  in.host = "127.0.0.1";
  in.user = "u";
  in.port = 993;
  in.test_ca = std::move(test_ca);
  in.fixture_secret_file = fixture_secret_file;
  return in;
}

// ---- copy, move and comparison ----

TEST(CommandValue, EveryKindCopiesMovesAndCompares) {
  const Command other = Command(Search{"from:ann"});
  for (size_t i = 0; i < kind_count; ++i) {
    SCOPED_TRACE(cj::detail::tags<Command>[i]);
    const Command c = kind_default(i);
    Command copy(c);
    EXPECT_EQ(copy.v.index(), i);
    EXPECT_EQ(copy, c);
    EXPECT_NE(c, other);  // an empty Search is not this one
    Command moved(std::move(copy));
    EXPECT_EQ(moved, c);
    Command assigned = other;
    assigned = c;
    EXPECT_EQ(assigned, c);
    Command move_assigned = other;
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned, c);
  }
}

TEST(CommandValue, PayloadsTravelWithTheirKind) {
  struct Case {
    Command from;
    Command to;
  };
  const std::vector<Case> cases = {
      {Command(Undo{3}), Command(Undo{4})},
      {Command(Search{"a long query that is not stored inline"}), Command(Undo{4})},
      {Command(Undo{4}), Command(Search{"a long query that is not stored inline"})},
      {Command(CheckNow{"work"}), Command(CheckNow{std::nullopt})},
      {Command(Mesh{}), Command(Remove{"acct"})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(cj::detail::tags<Command>[k.from.v.index()]);
    EXPECT_NE(k.from, k.to);
    Command c = k.to;
    c = k.from;
    EXPECT_EQ(c, k.from);
    Command& same = c;
    c = same;
    EXPECT_EQ(c, k.from);
    Command d = k.to;
    Command e = k.from;
    d = std::move(e);
    EXPECT_EQ(d, k.from);
  }
}

TEST(CommandValue, APayloadIsCopiedFromAnLvalueAndMovedFromAnRvalue) {
  const std::string query = "a long query that is not stored inline";
  Search kept{query};
  const Search fixed{query};
  const Command copied(kept);
  const Command from_const(fixed);
  EXPECT_EQ(kept.value, query);  // the caller's payload is untouched
  EXPECT_EQ(copied, Command(Search{query}));
  EXPECT_EQ(from_const, Command(Search{query}));
  const Command moved(std::move(kept));
  EXPECT_EQ(moved, Command(Search{query}));
  EXPECT_TRUE(kept.value.empty());  // NOLINT(bugprone-use-after-move): the move took the text
  // The last kind lands under its own index, not the first's.
  const Command last = ScreenedSenders{};
  EXPECT_EQ(last.v.index(), kind_count - 1);
}

TEST(CommandLocalOnly, KindsThatAreAlwaysLocal) {
  const std::vector<std::string_view> always = {
      "RunSendCheck",  "BeginSendCheck", "ConfirmSendCheck", "ConnectMorvane", "DisconnectMorvane",
      "MorvaneStatus", "SetMorvaneModel", "AttachFile",      "ExportMessages", "ProviderFacts",
      "AdoptClientNow", "SaveAttachment", "NetworkChanged"};
  ASSERT_EQ(always.size(), 13u);
  for (size_t i = 0; i < kind_count; ++i) {
    std::string_view name = cj::detail::tags<Command>[i];
    SCOPED_TRACE(name);
    // Empty payloads: TestSmtp without a password is local; an IMAP input
    // with no test settings is not.
    bool want = std::find(always.begin(), always.end(), name) != always.end() || name == "TestSmtp";
    EXPECT_EQ(local_only(kind_default(i)), want);
  }
}

TEST(CommandLocalOnly, KindsJudgedByTheirPayload) {
  TestSmtp with_password;
  with_password.password = orvel_core::SecretText("pw");
  accounts::MicrosoftInput ms;
  ms.name = "m";
  accounts::MicrosoftInput ms_test = ms;
  ms_test.test_ca = "/ca.pem";
  auto with_identity = [](accounts::ImapInput in) {
    return accounts::AccountInput(accounts::AccountInput::ImapWithIdentity{std::move(in), {"n", "a@x"}});
  };
  struct Case {
    std::string_view name;
    Command command;
    bool want;
  };
  std::vector<Case> cases;
  cases.push_back({"smtp test without password", TestSmtp{}, true});
  cases.push_back({"smtp test with password", std::move(with_password), false});
  cases.push_back({"prepare plain", PrepareImap{imap(std::nullopt, false), std::nullopt}, false});
  cases.push_back({"prepare with test ca", PrepareImap{imap("/ca.pem", false), std::nullopt}, true});
  cases.push_back({"prepare with fixture secret", PrepareImap{imap(std::nullopt, true), std::nullopt}, true});
  for (bool add : {false, true}) {
    auto wrap = [&](accounts::AccountInput in) -> Command {
      if (add) return Add{std::move(in)};
      return command::Test{std::move(in)};
    };
    cases.push_back({"imap plain", wrap(accounts::AccountInput::Imap{imap(std::nullopt, false)}), false});
    cases.push_back({"imap test ca", wrap(accounts::AccountInput::Imap{imap("/ca.pem", false)}), true});
    cases.push_back({"imap fixture", wrap(accounts::AccountInput::Imap{imap(std::nullopt, true)}), true});
    cases.push_back({"identity plain", wrap(with_identity(imap(std::nullopt, false))), false});
    cases.push_back({"identity fixture", wrap(with_identity(imap(std::nullopt, true))), true});
    cases.push_back({"google", wrap(accounts::AccountInput::Google{{"g", "builtin:google", std::nullopt, false}}),
                     true});
    cases.push_back({"google client",
                     wrap(accounts::AccountInput::GoogleClient{{"g", "c1", std::nullopt, false}}), false});
    cases.push_back({"microsoft", wrap(accounts::AccountInput::Microsoft{ms}), false});
    cases.push_back({"microsoft test ca", wrap(accounts::AccountInput::Microsoft{ms_test}), true});
  }
  cases.push_back({"sync", Sync{"a1"}, false});
  cases.push_back({"network", NetworkChanged{accounts::NetworkPath::Offline}, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_only(c.command), c.want);
  }
}

// The same rule through the readers: a password given makes the test public.
TEST(CommandLocalOnly, ReadSmtpTestFlipsWithPassword) {
  const std::string_view base =
      R"({"TestSmtp":{"account":"a","host":"h","port":465,"tls":"Implicit","user":null)";
  auto without = read_text(std::string(base) + R"(,"sent":null,"append":false}})");
  auto with = read_text(std::string(base) + R"(,"password":"pw","sent":null,"append":false}})");
  ASSERT_TRUE(without) << without.error().text();
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_TRUE(local_only(*without));
  EXPECT_FALSE(local_only(*with));
}

}  // namespace
}  // namespace orvel_api::command
