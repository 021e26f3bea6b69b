#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "orvel_core/json/json.hpp"
#include "orvel_store/repl.hpp"

namespace orvel_store::repl {
namespace {

using orvel_core::json::from_bytes;
using orvel_core::json::from_text;
using orvel_core::json::to_text;

// The reader's message for `text` read as T, or "" when it reads.
template <class T>
std::string refusal(std::string_view text) {
  auto got = from_text<T>(text);
  return got ? std::string() : got.error().message;
}

Entry bare_entry() {
  Entry e;
  e.id = "e1";
  e.order = 4;
  e.author = "Ann";
  e.date_ms = 1000;
  e.preview = "hi";
  e.unread = true;
  return e;
}

Entry full_entry() {
  Entry e = bare_entry();
  e.endpoint = "ann@example.com";
  e.quote_by = "Bob";
  e.quote_text = "earlier";
  e.size_estimate = -1;
  e.boxes = {"INBOX", "Work"};
  e.recipients = {{"cc", 0, "", std::nullopt}, {"to", 0, "Cy", "cy@example.com"}};
  e.parts = {{"1", "text/plain", std::nullopt, 12, true, true, false, Descriptor{"utf-8", std::nullopt}},
             {"2", "text/html", "a.html", 18446744073709551615ULL, false, false, true, Descriptor{}}};
  e.invite = Invite{"Lunch", -5, std::nullopt, "Cafe"};
  e.headers = ComposeHeaders{"<m@x>", "[]", "[\"r@x\"]", "Hello", "[]", std::nullopt, "<mailto:u@x>", true, "[]"};
  e.signals = 3;
  e.auth = "example.com";
  e.problem = Problem{"unreadable"};
  e.verdict = Verdict{true, "person", 1.0, "m1", 77};
  e.server_attachment = true;
  e.generation = "g7";
  e.label_seen = LabelSeen{9, 10};
  e.label_due = {{"Work", 2, true, 11, std::nullopt}, {"Work", 3, false, 12, false}};
  return e;
}

constexpr std::string_view kBareEntry =
    R"({"id":"e1","order":4,"author":"Ann","endpoint":null,"date_ms":1000,"preview":"hi","unread":true,)"
    R"("starred":false,"quote_by":null,"quote_text":null,"size_estimate":null,"boxes":[],"recipients":[],)"
    R"("parts":[],"invite":null,"headers":null,"signals":null,"auth":null,"problem":null,"verdict":null,)"
    R"("server_attachment":false,"generation":null,"label_seen":null,"label_due":[]})";

constexpr std::string_view kFullEntry =
    R"({"id":"e1","order":4,"author":"Ann","endpoint":"ann@example.com","date_ms":1000,"preview":"hi",)"
    R"("unread":true,"starred":false,"quote_by":"Bob","quote_text":"earlier","size_estimate":-1,)"
    R"("boxes":["INBOX","Work"],"recipients":[{"role":"cc","ordinal":0,"name":"","endpoint":null},)"
    R"({"role":"to","ordinal":0,"name":"Cy","endpoint":"cy@example.com"}],)"
    R"("parts":[{"id":"1","mime":"text/plain","filename":null,"size":12,"downloadable":true,)"
    R"("size_estimated":true,"cut":false,"descriptor":{"charset":"utf-8","cid":null}},)"
    R"({"id":"2","mime":"text/html","filename":"a.html","size":18446744073709551615,"downloadable":false,)"
    R"("size_estimated":false,"cut":true,"descriptor":{"charset":null,"cid":null}}],)"
    R"("invite":{"title":"Lunch","start_ms":-5,"end_ms":null,"location":"Cafe"},)"
    R"("headers":{"mid":"<m@x>","refs":"[]","reply_to":"[\"r@x\"]","subject":"Hello",)"
    R"("delivery_addresses":"[]","delivered_to":null,"unsub":"<mailto:u@x>","unsub_post":true,"bcc":"[]"},)"
    R"("signals":3,"auth":"example.com","problem":{"reason":"unreadable"},)"
    R"("verdict":{"important":true,"kind":"person","confidence":1.0,"model":"m1","at_ms":77},)"
    R"("server_attachment":true,"generation":"g7","label_seen":{"h":9,"at_ms":10},)"
    R"("label_due":[{"label":"Work","j":2,"desired":true,"at_ms":11,"said":null},)"
    R"({"label":"Work","j":3,"desired":false,"at_ms":12,"said":false}]})";

Catalog google_catalog() {
  Catalog c;
  c.kind = "google";
  c.name = "Work";
  c.identity_name = "Ann";
  c.hue = 180;
  c.filing = "labels";
  c.archivable = true;
  return c;
}

Catalog imap_catalog() {
  Catalog c;
  c.kind = "imap";
  c.name = "Home";
  c.identity_name = "Ann";
  c.endpoint = "ann@example.com";
  c.hue = 0.25;
  c.filing = "folders";
  c.server_caps = "IMAP4rev1 MOVE";
  MailboxDigest d;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<uint8_t>(i * 8);
  c.imap_mailbox = d;
  c.collections = {{"INBOX", "Inbox", "inbox"}, {"Old", "Old", ""}};
  c.retired = {"Old"};
  c.label_colors = {{"INBOX", "#fff", "#000"}};
  c.send_as = {{"ann@example.com", "Ann", true, true, ""}, {"b@example.com", "B", false, false, std::nullopt}};
  c.write = WritePolicy{true, "Archive", std::nullopt, {{"INBOX", true, false}}};
  c.estimate = 0;
  c.counts = {{"INBOX", 18446744073709551615ULL, 2, true, -3}};
  c.checkpoints = {{"INBOX", "42", std::nullopt}, {"Old", std::nullopt, "retry"}};
  return c;
}

constexpr std::string_view kGoogleCatalog =
    R"({"kind":"google","name":"Work","identity_name":"Ann","endpoint":null,"hue":180.0,"filing":"labels",)"
    R"("archivable":true,"server_caps":null,"collections":[],"retired":[],"label_colors":[],"send_as":[],)"
    R"("write":{"enabled":false,"archive":null,"trash":null,"folders":[]},"estimate":null,"counts":[],)"
    R"("checkpoints":[]})";

std::string digest_text() {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(i * 8);
  return out + "]";
}

std::string imap_catalog_text() {
  return R"({"kind":"imap","name":"Home","identity_name":"Ann","endpoint":"ann@example.com","hue":0.25,)"
         R"("filing":"folders","archivable":false,"server_caps":"IMAP4rev1 MOVE","imap_mailbox":)" +
         digest_text() +
         R"(,"collections":[{"id":"INBOX","name":"Inbox","role":"inbox"},{"id":"Old","name":"Old","role":""}],)"
         R"("retired":["Old"],"label_colors":[{"id":"INBOX","bg":"#fff","fg":"#000"}],)"
         R"("send_as":[{"address":"ann@example.com","name":"Ann","preferred":true,"verified":true,)"
         R"("signature_html":""},{"address":"b@example.com","name":"B","preferred":false,"verified":false,)"
         R"("signature_html":null}],"write":{"enabled":true,"archive":"Archive","trash":null,)"
         R"("folders":[{"id":"INBOX","flags":true,"star":false}]},"estimate":0,)"
         R"("counts":[{"collection":"INBOX","total":18446744073709551615,"unread":2,"conversations":true,)"
         R"("at_ms":-3}],"checkpoints":[{"stream":"INBOX","checkpoint":"42","continuation":null},)"
         R"({"stream":"Old","checkpoint":null,"continuation":"retry"}]})";
}

// Writes `value`, checks the exact text, reads it back (as text and as bytes)
// to an equal value and writes that again to the same bytes.
template <class T>
void round_trip(const T& value, std::string_view text) {
  const std::string written = to_text(value);
  EXPECT_EQ(written, text);
  auto back = from_text<T>(written);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, value);
  EXPECT_EQ(to_text(*back), written);
  auto bytes = from_bytes<T>(written);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, value);
}

TEST(ReplRecords, EntriesAndConversationsKeepEveryKey) {
  round_trip(bare_entry(), kBareEntry);
  round_trip(full_entry(), kFullEntry);
  Conversation c{"Subject", 5, "People", true, {"a1", "a2"}, {bare_entry()}};
  round_trip(c, R"({"title":"Subject","last_ms":5,"category":"People","team":true,"aliases":["a1","a2"],)"
                R"("entries":[)" + std::string(kBareEntry) + "]}");
  round_trip(Conversation{"t", 5, "People", false, {}, {}},
             R"({"title":"t","last_ms":5,"category":"People","team":false,"aliases":[],"entries":[]})");
}

TEST(ReplRecords, CatalogsKeepEveryKey) {
  round_trip(google_catalog(), kGoogleCatalog);
  round_trip(imap_catalog(), imap_catalog_text());
}

TEST(ReplRecords, AbsentNullAndReorderedKeysReadAlike) {
  // The required keys only, in reverse order, with unknown keys of any shape.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string sparse =
      R"({"label_due":[],"server_attachment":false,"parts":[],"recipients":[],"boxes":[],"starred":false,)"
      R"("unread":true,"thread":{"a":[1,{"b":null}]},"preview":"hi","date_ms":1000,"x":)" + deep +
      R"(,"author":"Ann","order":4,"id":"e1","x":2})";
  auto read = from_text<Entry>(sparse);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, bare_entry());
  // The array form, nulls for absent values.
  auto array = from_text<Entry>(
      R"(["e1",4,"Ann",null,1000,"hi",true,false,null,null,null,[],[],[],null,null,null,null,null,null,false,null,null,[]])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, bare_entry());

  auto catalog = from_text<Catalog>(
      R"({"kind":"google","name":"Work","identity_name":"Ann","hue":180,"filing":"labels","archivable":true,)"
      R"("imap_mailbox":null,"collections":[],"retired":[],"label_colors":[],"send_as":[],)"
      R"("write":[false,null,null,[]],"counts":[],"checkpoints":[],"later":{"k":1}})");
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(*catalog, google_catalog());
  EXPECT_EQ(to_text(*catalog), kGoogleCatalog);

  // Small records: empty objects, nulls and the array forms.
  EXPECT_EQ(*from_text<Invite>("{}"), Invite{});
  EXPECT_EQ(*from_text<Invite>("[null,null,null,null]"), Invite{});
  EXPECT_EQ(*from_text<Descriptor>(R"({"charset":null,"cid":null})"), Descriptor{});
  EXPECT_EQ(*from_text<Descriptor>(R"([null,"c1"])"), (Descriptor{std::nullopt, "c1"}));
  EXPECT_EQ(*from_text<Problem>(R"(["why"])"), Problem{"why"});
  EXPECT_EQ(*from_text<Problem>(R"({"reason":"why","tries":3,"next_ms":9})"), Problem{"why"});
  EXPECT_EQ(*from_text<Verdict>(R"({"important":false,"kind":"k","confidence":1,"model":"m","at_ms":1})"),
            (Verdict{false, "k", 1.0, "m", 1}));
  EXPECT_EQ(*from_text<LabelDue>(R"(["b",-5,true,1,null])"), (LabelDue{"b", -5, true, 1, std::nullopt}));
  EXPECT_EQ(*from_text<Checkpoint>(R"({"stream":"s"})"), (Checkpoint{"s", std::nullopt, std::nullopt}));
  EXPECT_EQ(*from_text<LabelColor>(R"({"fg":"f","id":"i","bg":"b"})"), (LabelColor{"i", "b", "f"}));
  EXPECT_EQ(*from_text<Collection>(R"(["i","n","r"])"), (Collection{"i", "n", "r"}));
  EXPECT_EQ(*from_text<WriteFolder>(R"(["i",true,false])"), (WriteFolder{"i", true, false}));
  EXPECT_EQ(*from_text<SendAs>(R"({"address":"A@x","name":"","preferred":false,"verified":true})"),
            (SendAs{"A@x", "", false, true, std::nullopt}));
  // White space around a whole text is taken.
  EXPECT_TRUE(from_text<Problem>(" \t{\"reason\":\"r\"}\r\n "));
}

TEST(ReplRecords, RefusalsNameWhatWasWrong) {
  struct Case {
    std::string text;
    std::string got;
    std::string message;  // a part of the reader's message
  };
  const std::string conv = R"("title":"t","last_ms":5,"category":"People","team":false)";
  const std::string bare(kBareEntry);
  auto entry_with = [&](std::string_view key, std::string_view value) {
    std::string t = bare;
    const std::size_t at = t.find("\"" + std::string(key) + "\":") + key.size() + 3;
    t.replace(at, t.find_first_of(",}", at) - at, value);
    return t;
  };
  auto entry_without = [&](std::string_view key) {
    std::string t = bare;
    const std::size_t at = t.find(",\"" + std::string(key) + "\":");
    t.erase(at, t.find_first_of(",}", at + 1) - at);
    return t;
  };
  const std::string catalog(kGoogleCatalog);
  const std::string digest31 = digest_text().substr(0, digest_text().rfind(',')) + "]";
  std::string digest256 = digest_text();
  digest256.replace(1, 1, "256");
  const Case cases[] = {
      {"{" + conv + R"(,"entries":[]})", refusal<Conversation>("{" + conv + R"(,"entries":[]})"), "missing field `aliases`"},
      {"no title, no entries", refusal<Conversation>(R"({"last_ms":5,"category":"c","team":false,"aliases":[]})"), "missing field `title`"},
      {"team 0", refusal<Conversation>(R"({"title":"t","last_ms":5,"category":"c","team":0,"aliases":[],"entries":[]})"), "invalid type"},
      {"last_ms 5.0", refusal<Conversation>(R"({"title":"t","last_ms":5.0,"category":"c","team":false,"aliases":[],"entries":[]})"), "invalid type"},
      {"a conversation of 5 values", refusal<Conversation>(R"(["t",5,"c",false,[]])"), "struct Conversation with 6 elements"},
      {"a string for a conversation", refusal<Conversation>(R"("t")"), "struct Conversation"},
      {"trailing value", refusal<Conversation>("{" + conv + R"(,"aliases":[],"entries":[]} {})"), "trailing characters"},
      {"too many values", refusal<Problem>(R"(["a","b"])"), "trailing characters"},
      {"no label_due", refusal<Entry>(entry_without("label_due")), "missing field `label_due`"},
      {"no server_attachment", refusal<Entry>(entry_without("server_attachment")), "missing field `server_attachment`"},
      {"unread 1", refusal<Entry>(entry_with("unread", "1")), "invalid type"},
      {"unread null", refusal<Entry>(entry_with("unread", "null")), "invalid type"},
      {"signals 3.5", refusal<Entry>(entry_with("signals", "3.5")), "invalid type"},
      {"date past i64", refusal<Entry>(entry_with("date_ms", "9223372036854775808")), "invalid value"},
      {"order 1e3", refusal<Entry>(entry_with("order", "1e3")), "invalid type"},
      {"parts null", refusal<Entry>(entry_with("parts", "null")), "a sequence"},
      {"duplicate null", refusal<Entry>(entry_with("auth", R"(null,"auth":null)")), "duplicate field `auth`"},
      {"raw control character", refusal<Entry>(entry_with("preview", "\"a\tb\"")), "control character"},
      {"entry of 23 values", refusal<Entry>(R"(["e1",4,"Ann",null,1000,"hi",true,false,null,null,null,[],[],[],null,null,null,null,null,null,false,null,null])"), "struct Entry with 24 elements"},
      {"part size -1", refusal<Part>(R"({"id":"1","mime":"m","size":-1,"downloadable":true,"size_estimated":false,"cut":false})"), "invalid value"},
      {"part size 1.5", refusal<Part>(R"({"id":"1","mime":"m","size":1.5,"downloadable":true,"size_estimated":false,"cut":false})"), "invalid type"},
      {"part without mime and cut", refusal<Part>(R"({"id":"1","size":1,"downloadable":true,"size_estimated":false})"), "missing field `mime`"},
      {"part without cut", refusal<Part>(R"({"id":"1","mime":"m","size":1,"downloadable":true,"size_estimated":false})"), "missing field `cut`"},
      {"descriptor of one value", refusal<Descriptor>(R"([null])"), "struct Descriptor with 2 elements"},
      {"refs as an array", refusal<ComposeHeaders>(R"({"mid":"","refs":[],"reply_to":"[]","subject":"","delivery_addresses":"[]","unsub_post":false})"), "invalid type"},
      {"no delivery_addresses", refusal<ComposeHeaders>(R"({"mid":"","refs":"[]","reply_to":"[]","subject":"","unsub_post":false})"), "missing field `delivery_addresses`"},
      {"unsub_post null", refusal<ComposeHeaders>(R"({"mid":"","refs":"[]","reply_to":"[]","subject":"","delivery_addresses":"[]","unsub_post":null})"), "invalid type"},
      {"no subject nor unsub_post", refusal<ComposeHeaders>(R"({"mid":"","refs":"[]","reply_to":"[]","delivery_addresses":"[]"})"), "missing field `subject`"},
      {"ordinal 1.0", refusal<Recipient>(R"({"role":"to","ordinal":1.0,"name":""})"), "invalid type"},
      {"start_ms as digits", refusal<Invite>(R"({"start_ms":"5"})"), "invalid type"},
      {"invite of three", refusal<Invite>(R"([null,null,null])"), "struct Invite with 4 elements"},
      {"important 1", refusal<Verdict>(R"({"important":1,"kind":"k","confidence":1,"model":"m","at_ms":1})"), "invalid type"},
      {"no kind nor model", refusal<Verdict>(R"({"important":true,"confidence":1,"at_ms":1})"), "missing field `kind`"},
      {"empty problem", refusal<Problem>("[]"), "struct Problem with 1 element"},
      {"H for h", refusal<LabelSeen>(R"({"H":3,"at_ms":1})"), "missing field `h`"},
      {"said 0", refusal<LabelDue>(R"({"label":"l","j":1,"desired":true,"at_ms":1,"said":0})"), "invalid type"},
      {"said twice", refusal<LabelDue>(R"({"label":"l","j":1,"desired":true,"at_ms":1,"said":null,"said":null})"), "duplicate field `said`"},
      {"no j nor at_ms", refusal<LabelDue>(R"({"label":"l","desired":true})"), "missing field `j`"},
      {"label due of four", refusal<LabelDue>(R"(["l",1,true,1])"), "struct LabelDue with 5 elements"},
      {"no kind nor checkpoints", refusal<Catalog>(R"({"name":"n"})"), "missing field `kind`"},
      {"no counts", refusal<Catalog>(catalog.substr(0, catalog.find(R"(,"counts")")) + R"(,"checkpoints":[]})"), "missing field `counts`"},
      {"two writes", refusal<Catalog>(catalog.substr(0, catalog.size() - 1) + R"(,"write":{}})"), "duplicate field `write`"},
      {"hue as digits", refusal<Catalog>(std::string(catalog).replace(catalog.find("180.0"), 5, "\"180\"")), "invalid type"},
      {"estimate -1", refusal<Catalog>(std::string(catalog).replace(catalog.find(R"("estimate":null)") + 11, 4, "-1")), "invalid value"},
      {"estimate 2.5", refusal<Catalog>(std::string(catalog).replace(catalog.find(R"("estimate":null)") + 11, 4, "2.5")), "invalid type"},
      {"retired null", refusal<Catalog>(std::string(catalog).replace(catalog.find(R"("retired":[])") + 10, 2, "null")), "a sequence"},
      {"archivable 1", refusal<Catalog>(std::string(catalog).replace(catalog.find("true"), 4, "1")), "invalid type"},
      {"catalog of 16", refusal<Catalog>(R"(["google","n","i",null,1,"labels",true,null,null,[],[],[],[],[false,null,null,[]],null,[]])"), "struct Catalog with 17 elements"},
      {"digest of 31", refusal<MailboxDigest>(digest31), "an array of length 32"},
      {"digest of 33", refusal<MailboxDigest>(digest_text().substr(0, digest_text().size() - 1) + ",1]"), "trailing characters"},
      {"digest holding 256", refusal<MailboxDigest>(digest256), "invalid value"},
      {"digest holding -1", refusal<MailboxDigest>(std::string(digest_text()).replace(1, 1, "-1")), "invalid value"},
      {"checkpoint stream null", refusal<Checkpoint>(R"({"stream":null})"), "invalid type"},
      {"collection without name and role", refusal<Collection>(R"({"id":"i"})"), "missing field `name`"},
      {"collection of two", refusal<Collection>(R"(["i","n"])"), "struct Collection with 3 elements"},
      {"policy without enabled or folders", refusal<WritePolicy>(R"({"archive":null})"), "missing field `enabled`"},
      {"folders null", refusal<WritePolicy>(R"({"enabled":true,"folders":null})"), "a sequence"},
      {"folder flags 0", refusal<WriteFolder>(R"({"id":"i","flags":0,"star":true})"), "invalid type"},
      {"folder without flags", refusal<WriteFolder>(R"({"id":"i","star":true})"), "missing field `flags`"},
      {"total -1", refusal<ProviderCount>(R"({"collection":"c","total":-1,"unread":0,"conversations":false,"at_ms":1})"), "invalid value"},
      {"total 1.0", refusal<ProviderCount>(R"({"collection":"c","total":1.0,"unread":0,"conversations":false,"at_ms":1})"), "invalid type"},
      {"conversations 1", refusal<ProviderCount>(R"({"collection":"c","total":1,"unread":0,"conversations":1,"at_ms":1})"), "invalid type"},
      {"count without total and at_ms", refusal<ProviderCount>(R"({"collection":"c","unread":0,"conversations":true})"), "missing field `total`"},
      {"preferred null", refusal<SendAs>(R"({"address":"a","name":"n","preferred":null,"verified":true})"), "invalid type"},
      {"send as without name and verified", refusal<SendAs>(R"({"address":"a","preferred":true})"), "missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(c.got.find(c.message), std::string::npos) << c.got;
  }
  // What reads although it may look wrong.
  EXPECT_EQ(refusal<Part>(R"({"id":"1","mime":"m","size":18446744073709551615,"downloadable":true,"size_estimated":false,"cut":false})"), "");
  EXPECT_EQ(refusal<Recipient>(R"({"role":"bcc","ordinal":-1,"name":""})"), "");
  EXPECT_EQ(refusal<Invite>(R"({"start_ms":10,"end_ms":5})"), "");
  EXPECT_EQ(refusal<ProviderCount>(R"({"collection":"c","total":1,"unread":9,"conversations":false,"at_ms":-1})"), "");
  EXPECT_EQ(refusal<WritePolicy>(R"({"enabled":false,"archive":"a","trash":"a","folders":[{"id":"x","flags":true,"star":true}]})"), "");
  auto twice = from_text<Catalog>(std::string(catalog).replace(catalog.find(R"("collections":[])") + 14, 2,
                                                               R"([["a","A","custom"],["a","B","custom"]])"));
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(twice->collections.size(), 2u);
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ",0";
  auto digest = from_text<MailboxDigest>(zeros + "]");
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, MailboxDigest{});
}

TEST(ReplRecords, EqualityIsFieldByField) {
  Entry a = full_entry();
  Entry b = a;
  EXPECT_EQ(a, b);
  std::swap(b.boxes[0], b.boxes[1]);
  EXPECT_NE(a, b);
  b = a;
  b.parts[1].descriptor.reset();  // an empty descriptor is still a descriptor
  EXPECT_NE(a, b);
  b = a;
  b.invite = Invite{};
  EXPECT_NE(a, b);
  b.invite.reset();
  EXPECT_NE(a, b);
  Conversation c1{"t", 1, "c", false, {}, {bare_entry(), full_entry()}};
  Conversation c2{"t", 1, "c", false, {}, {full_entry(), bare_entry()}};
  EXPECT_NE(c1, c2);
}

std::string draft_text() { return to_text(orvel_mail::Draft{}); }

TEST(ReplItems, EachKindHasOneMemberNamedByIt) {
  Item::Body empty_body{"e1", "2", {}, std::nullopt};
  Item::Body body{"e1", "1", orvel_api::bytes::Bytes{0xff, 0x00, 0x41}, "A"};
  Item::Outcome outcome{"srv-b", 7, 3, Outcome::Returned, "gave back", std::nullopt};
  Item::Sent sent{"srv-b", "<m@x>", SentState::Rejected,
                  orvel_source::SendFailure(orvel_source::SendFailure::ServerSaidNo{550, "no"})};
  Value value{ValueTable::RoleOverride, {"acct", "box"}, *orvel_core::json::parse(R"({"b":[1,true],"a":null})"),
              -1, "srv-a", false};
  DraftItem draft{"d1", -1, orvel_mail::Draft{}, 5, "srv-a", true, std::nullopt};
  const struct {
    Item item;
    std::string text;
  } cases[] = {
      {Item::Rebind{"old", "new"}, R"({"Rebind":{"from":"old","to":"new"}})"},
      {Item::Conversation{"t1", std::nullopt}, R"({"Conversation":{"id":"t1","state":null}})"},
      {Item::Conversation{"t1", Conversation{"T", 1, "People", false, {}, {bare_entry()}}},
       R"({"Conversation":{"id":"t1","state":{"title":"T","last_ms":1,"category":"People","team":false,)"
       R"("aliases":[],"entries":[)" + std::string(kBareEntry) + "]}}}"},
      {empty_body, R"({"Body":{"entry":"e1","part":"2","original":"","readable":null}})"},
      {body, R"({"Body":{"entry":"e1","part":"1","original":"/wBB","readable":"A"}})"},
      {Item::Catalog{google_catalog()}, R"({"Catalog":)" + std::string(kGoogleCatalog) + "}"},
      {outcome, R"({"Outcome":{"origin":"srv-b","j":7,"term":3,"state":"returned","reason":"gave back",)"
                R"("replacement":null}})"},
      // A row is held as a value tree: its members come out in ascending order.
      {Item::Value{value}, R"({"Value":{"table":"role_override","key":["acct","box"],"row":{"a":null,"b":[1,true]},)"
                           R"("at_ms":-1,"server":"srv-a","deleted":false}})"},
      {Item::Draft{draft}, R"({"Draft":{"id":"d1","revision":-1,"draft":)" + draft_text() +
                               R"(,"at_ms":5,"server":"srv-a","deleted":true,"sent":null}})"},
      {sent, R"({"Sent":{"origin":"srv-b","mid":"<m@x>","state":"rejected",)"
             R"("failure":{"ServerSaidNo":{"code":550,"text":"no"}}}})"},
      {Item::Sent{"o", "m", SentState::Accepted, std::nullopt},
       R"({"Sent":{"origin":"o","mid":"m","state":"accepted","failure":null}})"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    round_trip(c.item, c.text);
    EXPECT_GE(c.item.v.index(), index);  // the table goes through the kinds in their order
    index = c.item.v.index();
  }
  EXPECT_EQ(index, 7u);
}

TEST(ReplItems, ReadingTakesTheOtherFormsAndRefusesTheRest) {
  // Keys in another order, unknown keys, missing optional keys, the array
  // form of a payload and words given as one-member objects.
  const struct {
    std::string text;
    Item item;
  } reads[] = {
      {R"({"Rebind":{"x":{"y":[1]},"to":"new","from":"old"}})", Item::Rebind{"old", "new"}},
      {R"({"Rebind":["old","new"]})", Item::Rebind{"old", "new"}},
      {R"( { "Conversation" : { "id" : "t1" } } )", Item::Conversation{"t1", std::nullopt}},
      {R"({"Body":{"entry":"e","part":"p","original":"QQ=="}})", Item::Body{"e", "p", {0x41}, std::nullopt}},
      {R"({"Outcome":{"origin":"o","j":-1,"term":0,"state":{"satisfied":null}}})",
       Item::Outcome{"o", -1, 0, Outcome::Satisfied, std::nullopt, std::nullopt}},
      {R"({"Sent":{"origin":"o","mid":"m","state":"rejected","failure":null}})",
       Item::Sent{"o", "m", SentState::Rejected, std::nullopt}},
      {R"({"Value":{"table":"pins","key":[],"at_ms":1,"server":"s","deleted":false,"row":null}})",
       Item::Value{{ValueTable::Pins, {}, std::nullopt, 1, "s", false}}},
      {R"({"Draft":{"id":"d","revision":2,"draft":null,"at_ms":1,"server":"s","deleted":false}})",
       Item::Draft{{"d", 2, std::nullopt, 1, "s", false, std::nullopt}}},
      {R"({"Draft":["d",2,null,1,"s",false,9]})", Item::Draft{{"d", 2, std::nullopt, 1, "s", false, 9}}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.text);
    auto got = from_text<Item>(r.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, r.item);
  }
  const struct {
    std::string text;
    std::string message;
  } refusals[] = {
      {R"("Catalog")", "invalid type"},
      {R"("Rebind")", "invalid type"},
      {R"(["Rebind",{"from":"a","to":"b"}])", ""},
      {R"({"rebind":{"from":"a","to":"b"}})", "unknown variant `rebind`"},
      {R"({"Rebind":{"from":"a","to":"b"},"Sent":{"origin":"o","mid":"m","state":"accepted"}})", ""},
      {R"({"Rebind":{"from":"a"}})", "missing field `to`"},
      {R"({"Rebind":{"from":"a","to":"b","to":"c"}})", "duplicate field `to`"},
      {R"({"Body":{"entry":"e","part":"p","original":"QQ"}})", "not base64"},
      {R"({"Body":{"entry":"e","part":"p","original":"QR=="}})", "not base64"},
      {R"({"Body":{"entry":"e","part":"p","original":"Q-=="}})", "not base64"},
      {R"({"Body":{"entry":"e","part":"p","original":null}})", "invalid type"},
      {R"({"Outcome":{"origin":"o","j":1,"term":1,"state":"undo"}})", "unknown variant `undo`"},
      {R"({"Outcome":{"origin":"o","j":1,"term":1,"state":"Applied"}})", "unknown variant `Applied`"},
      {R"({"Outcome":{"origin":"o","j":1,"term":-1,"state":"applied"}})", "invalid value"},
      {R"({"Outcome":{"origin":"o","j":9223372036854775808,"term":1,"state":"applied"}})", "invalid value"},
      {R"({"Outcome":{"origin":"o","j":1.0,"term":1,"state":"applied"}})", "invalid type"},
      {R"({"Outcome":{"origin":"o","j":1,"term":1e0,"state":"applied"}})", "invalid type"},
      {R"({"Sent":{"origin":"o","mid":"m","state":"sent"}})", "unknown variant `sent`"},
      {R"({"Value":{"table":"settings","key":[],"at_ms":1,"server":"s","deleted":false}})", "unknown variant `settings`"},
      {R"({"Value":{"table":"pins","key":"x","at_ms":1,"server":"s","deleted":false}})", "a sequence"},
      {R"({"Value":{"table":"pins","key":["x",1],"at_ms":1,"server":"s","deleted":false}})", "invalid type"},
      {R"({"Value":{"table":"pins","at_ms":1,"deleted":false}})", "missing field `key`"},
      {R"({"Draft":{"id":"d","revision":1,"at_ms":1,"server":"s","deleted":false,"sent":1.5}})", "invalid type"},
      {R"({"Draft":{"id":"d","at_ms":1,"server":"s"}})", "missing field `revision`"},
      {R"({"Draft":{"id":"d","revision":1,"draft":{"id":5},"at_ms":1,"server":"s","deleted":false}})", ""},
      {R"({"Draft":["d",2,null,1,"s",false]})", "struct DraftItem with 7 elements"},
      {R"({"Value":["pins",[],null,1,"s"]})", "struct Value with 6 elements"},
      {R"({})", ""},
      {R"(5)", ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    auto got = from_text<Item>(r.text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(r.message), std::string::npos) << got.error().message;
  }
}

TEST(ReplItems, TheByteFormRefusesTextThatIsNotUtf8) {
  const std::string good = R"({"Rebind":{"from":"caf\u00e9","to":"café"}})";
  auto text = from_bytes<Item>(good);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, (Item{Item::Rebind{"café", "café"}}));
  for (const std::string& bad : {std::string(R"({"Rebind":{"from":"caf)") + "\xe9" + R"(","to":"b"}})",
                                std::string(R"({"Rebind":{"fr)") + "\xc3\x28" + R"(":"a","from":"a","to":"b"}})",
                                std::string(R"({"Rebind":{"from":"a","to":"b","x":")") + "\xed\xa0\x80" + R"("}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(from_bytes<Item>(bad));
  }
}

}  // namespace
}  // namespace orvel_store::repl
