#include "orvel_source/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/json/json.hpp"

namespace orvel_source {
namespace {

namespace json = orvel_core::json;

template <class T>
std::string text_error(std::string_view in) {
  auto r = json::from_text<T>(in);
  return r ? std::string("(read)") : r.error().text();
}

// Reads `in` as a value tree first, then as the record.
template <class T>
std::string value_error(std::string_view in) {
  auto v = json::parse(in);
  if (!v) return "(not JSON) " + v.error().text();
  auto r = json::from_value<T>(*v);
  return r ? std::string("(read)") : r.error().text();
}

TEST(SendAsJson, WritesSixMembersInOrder) {
  struct Case {
    std::string name;
    SendAs value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"full",
       {"ana@example.org", "Ana", true, true, "<p>Ana</p>", "Ana"},
       R"({"address":"ana@example.org","name":"Ana","default":true,"verified":true,"signature_html":"<p>Ana</p>","signature":"Ana"})"},
      {"empty signatures are empty strings, never null",
       {"b@example.org", "", false, false, "", ""},
       R"({"address":"b@example.org","name":"","default":false,"verified":false,"signature_html":"","signature":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(c.value), c.text);
    EXPECT_EQ(*json::from_text<SendAs>(c.text), c.value);
    EXPECT_EQ(*json::from_value<SendAs>(json::to_value(c.value)), c.value);
    EXPECT_EQ(*json::from_bytes<SendAs>(c.text), c.value);
  }
  // The value tree sorts its members; the content is the same.
  EXPECT_EQ(
      json::render(json::to_value(cases[0].value)),
      R"({"address":"ana@example.org","default":true,"name":"Ana","signature":"Ana","signature_html":"<p>Ana</p>","verified":true})");
}

TEST(SendAsJson, Reading) {
  const SendAs want{"a@example.org", "A", false, true, "", "s"};
  struct Case {
    std::string name;
    std::string in;
    std::string text_want;   // from text; "(read)" when it reads as `want`
    std::string value_want;  // from a value tree
  };
  const std::vector<Case> cases = {
      {"members in another order, unknown ones skipped",
       R"({"signature":"s","x":[1,{"y":2}],"verified":true,"default":false,"signature_html":"","name":"A","address":"a@example.org"})",
       "(read)", "(read)"},
      {"array form", R"(["a@example.org","A",false,true,"","s"])", "(read)", "(read)"},
      {"missing member",
       R"({"address":"a@example.org","name":"A","default":false,"verified":true,"signature_html":""})",
       "missing field `signature` at line 1 column 90", "missing field `signature`"},
      // A value tree keeps the last of a repeated member.
      {"repeated member", R"({"address":"a@example.org","address":"b@example.org"})",
       "duplicate field `address` at line 1 column 36", "missing field `name`"},
      {"null for a text",
       R"({"address":"a@example.org","name":null,"default":false,"verified":true,"signature_html":"","signature":"s"})",
       "invalid type: null, expected a string at line 1 column 38",
       "invalid type: null, expected a string"},
      {"wrong type",
       R"({"address":"a@example.org","name":"A","default":"no","verified":true,"signature_html":"","signature":"s"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 52",
       "invalid type: string \"no\", expected a boolean"},
      {"short array", R"(["a@example.org","A",false,true,""])",
       "invalid length 5, expected struct SendAs with 6 elements at line 1 column 35",
       "invalid length 5, expected struct SendAs with 6 elements"},
      {"long array", R"(["a@example.org","A",false,true,"","s",1])",
       "trailing characters at line 1 column 40",
       "invalid length 7, expected fewer elements in array"},
      {"not a record", "7", "invalid type: integer `7`, expected struct SendAs at line 1 column 1",
       "invalid type: integer `7`, expected struct SendAs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<SendAs>(c.in), c.text_want);
    EXPECT_EQ(value_error<SendAs>(c.in), c.value_want);
    if (c.text_want == "(read)") {
      EXPECT_EQ(*json::from_text<SendAs>(c.in), want);
    }
  }
}

TEST(WritableFolderJson, Forms) {
  const WritableFolder f{"acct:Archive", true, false};
  EXPECT_EQ(json::to_text(f), R"({"id":"acct:Archive","read":true,"star":false})");
  EXPECT_EQ(*json::from_value<WritableFolder>(json::to_value(f)), f);
  EXPECT_EQ(json::debug_text(f),
            R"(WritableFolder { id: "acct:Archive", read: true, star: false })");

  struct Case {
    std::string name;
    std::string in;
    std::string text_want;
    std::string value_want;
  };
  const std::vector<Case> cases = {
      {"array of a string and two booleans", R"(["acct:Archive",true,false])", "(read)", "(read)"},
      {"no star", R"({"id":"acct:Archive","read":true})",
       "missing field `star` at line 1 column 33", "missing field `star`"},
      {"array of a string and one boolean", R"(["acct:Archive",true])",
       "invalid length 2, expected struct WritableFolder with 3 elements at line 1 column 21",
       "invalid length 2, expected struct WritableFolder with 3 elements"},
      {"longer array", R"(["acct:Archive",true,false,true])",
       "trailing characters at line 1 column 28",
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<WritableFolder>(c.in), c.text_want);
    EXPECT_EQ(value_error<WritableFolder>(c.in), c.value_want);
    if (c.text_want == "(read)") {
      EXPECT_EQ(*json::from_text<WritableFolder>(c.in), f);
    }
  }
}

TEST(ActorJson, AddressIsOptional) {
  struct Case {
    std::string name;
    Actor value;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"with address",
       {"Ana", "ana@example.org"},
       R"({"name":"Ana","address":"ana@example.org"})",
       R"(Actor { name: "Ana", address: Some("ana@example.org") })"},
      {"without address",
       {"Unknown", std::nullopt},
       R"({"name":"Unknown","address":null})",
       R"(Actor { name: "Unknown", address: None })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(c.value), c.text);
    EXPECT_EQ(json::debug_text(c.value), c.debug);
    EXPECT_EQ(*json::from_text<Actor>(c.text), c.value);
  }
  // An absent optional member reads as none; the array form still needs it.
  EXPECT_EQ(*json::from_text<Actor>(R"({"name":"Unknown"})"), (Actor{"Unknown", std::nullopt}));
  EXPECT_EQ(text_error<Actor>(R"(["Unknown"])"),
            "invalid length 1, expected struct Actor with 2 elements at line 1 column 11");
}

TEST(CollectionRole, WordsFollowTheNumbering) {
  const std::vector<std::string_view> words = {
      "inbox", "archive",   "all",    "trash",    "drafts", "flagged", "junk",
      "sent",  "important", "unread", "category", "system", "custom"};
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    const auto role = static_cast<CollectionRole>(i);
    EXPECT_EQ(role_word(role), words[i]);
    EXPECT_EQ(json::to_text(role), "\"" + std::string(words[i]) + "\"");
    EXPECT_EQ(*json::from_text<CollectionRole>(json::to_text(role)), role);
  }
  const Collection c{"acct:inbox", "Inbox", CollectionRole::Inbox};
  EXPECT_EQ(json::to_text(c), R"({"id":"acct:inbox","name":"Inbox","role":"inbox"})");
  EXPECT_EQ(json::debug_text(c), R"(Collection { id: "acct:inbox", name: "Inbox", role: Inbox })");
}

TEST(Discovery, Support) {
  Discovery d;
  d.capabilities = {{0, false}, {1, true}, {13, false}, {1, false}, {7, true}, {7, false}};
  struct Case {
    Capability capability;
    Support want;
  };
  const std::vector<Case> cases = {
      {0, Support::Unsupported}, {1, Support::Supported}, {13, Support::Unsupported},
      {7, Support::Supported},   {2, Support::Unknown},   {255, Support::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.capability));
    EXPECT_EQ(d.support(c.capability), c.want);
  }
  EXPECT_EQ(Discovery{}.support(kArchiving), Support::Unknown);
}

TEST(Discovery, JsonForm) {
  Discovery d{"acct",
              "Work",
              "synthetic",
              {"Ana", "ana@example.org"},
              {{"acct:inbox", "Inbox", CollectionRole::Inbox},
               {"acct:archive", "All mail", CollectionRole::All}},
              {{0, false}, {1, true}},
              "seed/v1",
              {{"acct:l1", "#ff0000", "#ffffff"}},
              210.5f,
              true};
  const std::string text =
      R"({"account":"acct","name":"Work","kind":"synthetic","identity":{"name":"Ana","address":"ana@example.org"},)"
      R"("collections":[{"id":"acct:inbox","name":"Inbox","role":"inbox"},{"id":"acct:archive","name":"All mail","role":"all"}],)"
      R"("capabilities":[[0,false],[1,true]],"stream":"seed/v1","colors":[{"id":"acct:l1","bg":"#ff0000","fg":"#ffffff"}],)"
      R"("hue":210.5,"labels":true})";
  EXPECT_EQ(json::to_text(d), text);
  EXPECT_EQ(*json::from_text<Discovery>(text), d);
  EXPECT_EQ(*json::from_value<Discovery>(json::to_value(d)), d);
  // The hue is a number of any form.
  auto whole = json::from_text<Discovery>(
      R"({"account":"a","name":"n","kind":"k","identity":["x",null],"collections":[],"capabilities":[],)"
      R"("stream":"s","colors":[],"hue":3,"labels":false})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->hue, 3.0f);
  EXPECT_EQ(text_error<Discovery>(R"({"account":"a","capabilities":[[256,true]]})"),
            "invalid value: integer `256`, expected u8 at line 1 column 35");
}

TEST(PullRequestJson, HeadOnlyMayBeLeftOff) {
  const PullRequest r{"INBOX", std::nullopt, "64", 32, false};
  EXPECT_EQ(
      json::to_text(r),
      R"({"stream":"INBOX","checkpoint":null,"continuation":"64","limit":32,"head_only":false})");
  struct Case {
    std::string name;
    std::string in;
    PullRequest want;
  };
  const std::vector<Case> cases = {
      {"object without head_only", R"({"stream":"INBOX","continuation":"64","limit":32})", r},
      {"four-element array", R"(["INBOX",null,"64",32])", r},
      {"head check", R"(["INBOX","c1",null,32,true])", {"INBOX", "c1", std::nullopt, 32, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::from_text<PullRequest>(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(text_error<PullRequest>(R"({"stream":"INBOX","limit":1,"head_only":null})"),
            "invalid type: null, expected a boolean at line 1 column 44");
}

TEST(EntryJson, FullMessage) {
  Entry e;
  e.id = "acct:t0001-m1";
  e.conversation = "t0001";
  e.author = {"Ana", "ana@example.org"};
  e.to = {{"Ben", "ben@example.org"}};
  e.preview = "Lunch?";
  e.boxes = {"acct:inbox"};
  e.parts = {
      {"t0001-m1/body", "text/plain", std::nullopt, std::nullopt, std::nullopt, 6, false, true},
      {"t0001-m1-a1", "image/jpeg", std::nullopt, std::nullopt, "IMG_2041.jpeg", 126498, false,
       true}};
  e.quote = std::pair<std::string, std::string>{"Ben", "Hi"};
  e.invite = Invite{"Lunch", "Cafe", 1000, 2000};
  e.size_estimate = 4096;
  e.date_ms = 1700000000000;
  e.unread = true;
  const std::string text =
      R"({"id":"acct:t0001-m1","conversation":"t0001","author":{"name":"Ana","address":"ana@example.org"},)"
      R"("to":[{"name":"Ben","address":"ben@example.org"}],"cc":[],"preview":"Lunch?","boxes":["acct:inbox"],)"
      R"("parts":[{"id":"t0001-m1/body","mime":"text/plain","charset":null,"cid":null,"filename":null,"size":6,"estimated":false,"downloadable":true},)"
      R"({"id":"t0001-m1-a1","mime":"image/jpeg","charset":null,"cid":null,"filename":"IMG_2041.jpeg","size":126498,"estimated":false,"downloadable":true}],)"
      R"("quote":["Ben","Hi"],"invite":{"title":"Lunch","location":"Cafe","start_ms":1000,"end_ms":2000},)"
      R"("size_estimate":4096,"date_ms":1700000000000,"unread":true,"starred":false})";
  EXPECT_EQ(json::to_text(e), text);
  EXPECT_EQ(*json::from_text<Entry>(text), e);
  EXPECT_EQ(*json::from_value<Entry>(json::to_value(e)), e);
  EXPECT_EQ(text_error<Entry>(R"({"quote":["Ben"]})"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 16");
  EXPECT_EQ(text_error<Entry>(R"({"size_estimate":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 27");
}

TEST(MailHeadersJson, Forms) {
  MailHeaders h;
  h.mid = "m1@example.org";
  h.refs = {"m0@example.org"};
  h.subject = "Hi";
  h.delivery.addresses = {"me@example.org"};
  h.delivery.delivered_to = {"Me@example.org"};
  h.unsub_post = true;
  h.auth = "";
  h.signals = Signals::read({{"List-Id", "x"}});
  const std::string text = json::to_text(h);
  EXPECT_EQ(text.substr(0, 68),
            R"({"mid":"m1@example.org","refs":["m0@example.org"],"reply_to":[],"sub)");
  EXPECT_NE(text.find(R"("bcc":[],"unsub":null,"unsub_post":true,"auth":"","signals":{)"),
            std::string::npos)
      << text;
  EXPECT_EQ(*json::from_text<MailHeaders>(text), h);
  EXPECT_EQ(*json::from_value<MailHeaders>(json::to_value(h)), h);
  // An empty authenticated domain is kept apart from none.
  MailHeaders none = h;
  none.auth.reset();
  EXPECT_NE(*json::from_text<MailHeaders>(json::to_text(none)), h);
}

TEST(DraftCheckJson, Forms) {
  struct Case {
    DraftCheck value;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {DraftCheck::Same{}, R"("Same")", "Same"},
      {DraftCheck::Changed{"acct:d2", 1700000000000},
       R"({"Changed":{"other":"acct:d2","remote_ms":1700000000000}})",
       R"(Changed { other: "acct:d2", remote_ms: 1700000000000 })"},
      {DraftCheck::SentElsewhere{}, R"("SentElsewhere")", "SentElsewhere"},
      {DraftCheck::Deleted{}, R"("Deleted")", "Deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::to_text(c.value), c.text);
    EXPECT_EQ(json::debug_text(c.value), c.debug);
    EXPECT_EQ(*json::from_text<DraftCheck>(c.text), c.value);
    EXPECT_EQ(*json::from_value<DraftCheck>(json::to_value(c.value)), c.value);
  }
}

TEST(RemoteQueryJson, RoundTrip) {
  RemoteQuery q;
  q.after = -5;
  q.unread = true;
  q.text = "from:ana lunch";
  q.words = {"lunch"};
  q.from = {"ana"};
  q.folder = "acct:INBOX";
  q.limit = 50;
  q.box_only = true;
  const std::string text =
      R"({"before":null,"after":-5,"unread":true,"starred":null,"text":"from:ana lunch","words":["lunch"],)"
      R"("from":["ana"],"to":[],"subject":[],"folder":"acct:INBOX","page_token":null,"limit":50,)"
      R"("spam_and_trash":false,"box_only":true})";
  EXPECT_EQ(json::to_text(q), text);
  EXPECT_EQ(*json::from_text<RemoteQuery>(text), q);
  const SearchPage page{{"acct:1", "acct:2"}, std::nullopt, true};
  EXPECT_EQ(json::to_text(page), R"({"ids":["acct:1","acct:2"],"next_page":null,"complete":true})");
}

}  // namespace
}  // namespace orvel_source
