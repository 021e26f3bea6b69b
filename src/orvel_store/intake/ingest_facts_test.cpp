// What a page stores besides the rows of its messages: header facts and the
// matching of sent copies, IMAP threading, folding of entries stored under
// their older location ids, and the correspondents index; and that a failure
// in any of these keeps the page and its checkpoint out.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {
// Named, so that its helpers stand apart from other tests built in one unit.
namespace ingest_facts_test {
namespace ingest_facts_test {

using namespace orvel_store::testing;

ChangePage done_page(std::vector<Change> changes, std::string checkpoint) {
  return ChangePage{std::move(changes), PageEnd::Done{std::move(checkpoint)}};
}

// A profile with the tables the engine adds at its start.
Store engine_profile(const std::filesystem::path& dir, const std::string& kind = "imap") {
  Store s = profile_with_account(dir, "acct", kind);
  for (auto step :
       {&schema::Steps::init_credentials, &schema::Steps::init_google, &schema::Steps::init_outbox,
        &schema::Steps::init_submissions, &schema::Steps::init_attachments,
        &schema::Steps::init_search, &schema::Steps::init_local_journal}) {
    auto r = (s.schema_steps().*step)();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  return s;
}

void ingest_ok(Store& s, const ChangePage& p) {
  auto r = s.intake().ingest_page("acct", "main", p);
  ASSERT_TRUE(r) << r.error().message();
}

std::string text(Connection& c, const std::string& sql) {
  auto v = c.query_one<std::string>(sql);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
  return v ? *v : "<none>";
}

void run(Connection& c, const std::string& sql) {
  auto r = c.batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

orvel_source::MailHeaders full_headers() {
  orvel_source::MailHeaders h;
  h.mid = "<m1@example.com>";
  h.refs = {"<r0@example.com>", "<r1@example.com>"};
  h.reply_to = {"Bo <bo@example.com>"};
  h.subject = "Hello";
  h.delivery.addresses = {"me@example.com"};
  h.delivery.delivered_to = {"Me@Example.com"};
  h.unsub = "<https://example.com/u>";
  h.unsub_post = true;
  h.auth = "example.com";
  h.signals.known = true;
  h.signals.list = true;
  return h;
}

TEST(IngestFacts, HeadersAreStoredOnce) {
  TempDir tmp;
  Store s = engine_profile(tmp.path());
  auto& c = s.connection();
  const auto p = done_page({conversation("acct:c1", "Hello", 1000),
                            Change::Entry{entry("acct:e1", "acct:c1", 1000, {"acct:inbox"})},
                            Change::Headers{"acct:e1", full_headers()}},
                           "k1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ingest_ok(s, p);
    EXPECT_EQ(count(c, "SELECT count(*) FROM compose_headers"), 1);
    EXPECT_EQ(text(c,
                   "SELECT json_array(mid,refs,reply_to,subject,delivery_addresses,bcc,unsub,"
                   "unsub_post,delivered_to) FROM compose_headers WHERE a='acct' AND "
                   "entry='acct:e1'"),
              R"(["<m1@example.com>","[\"<r0@example.com>\",\"<r1@example.com>\"]",)"
              R"("[\"Bo <bo@example.com>\"]","Hello","[\"me@example.com\"]","[]",)"
              R"("<https://example.com/u>",1,"[\"Me@Example.com\"]"])");
    EXPECT_EQ(text(c, "SELECT domain FROM mail_auth WHERE entry='acct:e1'"), "example.com");
    EXPECT_EQ(count(c, "SELECT bits FROM mail_signals WHERE entry='acct:e1'"), 3);
    EXPECT_EQ(count(c, "SELECT count(*) FROM mail_signals"), 1);
  }
  // A later header block without a domain or read signals keeps both facts,
  // and replaces the compose headers whole.
  orvel_source::MailHeaders bare;
  bare.subject = "Hello again";
  ingest_ok(s, done_page({Change::Headers{"acct:e1", bare}}, "k2"));
  EXPECT_EQ(text(c, "SELECT json_array(mid,refs,subject,unsub,unsub_post) FROM compose_headers"),
            R"(["","[]","Hello again",null,0])");
  EXPECT_EQ(text(c, "SELECT domain FROM mail_auth WHERE entry='acct:e1'"), "example.com");
  EXPECT_EQ(count(c, "SELECT bits FROM mail_signals WHERE entry='acct:e1'"), 3);
}

TEST(IngestFacts, ChangedSignalsMarkTheConversationForTheReadModel) {
  TempDir tmp;
  Store s = engine_profile(tmp.path());
  auto& c = s.connection();
  ingest_ok(s, done_page({conversation("acct:c1", "Hello", 1000),
                          Change::Entry{entry("acct:e1", "acct:c1", 1000, {"acct:inbox"})}},
                         "k1"));
  run(c,
      "CREATE TABLE IF NOT EXISTS projection_dirty(a TEXT,id TEXT,PRIMARY KEY(a,id));"
      "DELETE FROM projection_dirty");
  auto h = full_headers();
  ingest_ok(s, done_page({Change::Headers{"acct:e1", h}}, "k2"));
  EXPECT_EQ(count(c, "SELECT count(*) FROM projection_dirty WHERE a='acct' AND id='acct:c1'"), 1);
  run(c, "DELETE FROM projection_dirty");
  ingest_ok(s, done_page({Change::Headers{"acct:e1", h}}, "k3"));
  EXPECT_EQ(count(c, "SELECT count(*) FROM projection_dirty"), 0) << "same bits: no work";
  h.signals.bulk = true;
  ingest_ok(s, done_page({Change::Headers{"acct:e1", h}}, "k4"));
  EXPECT_EQ(count(c, "SELECT count(*) FROM projection_dirty"), 1);
  EXPECT_EQ(count(c, "SELECT bits FROM mail_signals"), h.signals.bits());
}

// The local copy of a sent message, written when the provider accepted it.
void accepted_submission(Store& s) {
  auto& c = s.connection();
  auto local = entry("acct:out:1", "acct:lc", 500, {"acct:sent"});
  local.author = {"Me", std::string("me@example.com")};
  local.parts = {orvel_source::Part{"sent-text", "text/plain", std::nullopt, std::nullopt,
                                    std::nullopt, 2, false, false}};
  auto r = s.intake().ingest_target("acct",
                                    {conversation("acct:lc", "Sent", 500), Change::Entry{local}});
  ASSERT_TRUE(r) << r.error().message();
  run(c,
      "UPDATE parts SET original=x'6869',readable='hi' WHERE entry='acct:out:1';"
      "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,local_entry) "
      "VALUES('acct','accepted',0,'<s1@example.com>','{}',x'','{}','me@example.com','Me',0,"
      "'acct:out:1')");
}

TEST(IngestFacts, ProviderCopyOfASentMessageReplacesTheLocalCopy) {
  TempDir tmp;
  Store s = engine_profile(tmp.path());
  auto& c = s.connection();
  accepted_submission(s);
  auto server = entry("acct:e9", "acct:c9", 600, {"acct:sent"});
  server.author = {"Me", std::string("Me@Example.COM")};  // case differs
  orvel_source::MailHeaders h;
  h.mid = "<s1@example.com>";
  ingest_ok(s, done_page({conversation("acct:c9", "Sent", 600), Change::Entry{server},
                          Change::Headers{"acct:e9", h}},
                         "k1"));
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries WHERE id='acct:out:1'"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM conversations WHERE id='acct:lc'"), 0);
  EXPECT_EQ(text(c, "SELECT json_array(remote_entry,local_entry,thread) FROM submission"),
            R"(["acct:e9",null,"acct:c9"])");
  // The server copy's empty plain-text part got the sent text.
  EXPECT_EQ(text(c, "SELECT readable FROM parts WHERE entry='acct:e9' AND id='1'"), "hi");
}

TEST(IngestFacts, ProviderCopyTakesTheLocalPartsUnlessTheDraftHadAttachments) {
  struct Case {
    std::string name;
    std::string draft;
    std::string want;  // the server copy's parts afterwards
  };
  const std::vector<Case> cases = {
      {"no attachments", "{}", "sent-text:hi"},
      {"attachments", R"({"attachments":[{"name":"a.pdf"}]})",
       "gmail-manifest:-,gmail-root-plain:hi"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = engine_profile(tmp.path());
    auto& c = s.connection();
    accepted_submission(s);
    auto r = c.execute("UPDATE submission SET draft=?1", k.draft);
    ASSERT_TRUE(r);
    auto server = entry("acct:e9", "acct:c9", 600, {"acct:sent"});
    server.author = {"Me", std::string("me@example.com")};
    server.parts = {orvel_source::Part{"gmail-manifest", "application/json", std::nullopt,
                                       std::nullopt, std::nullopt, 1, false, false},
                    orvel_source::Part{"gmail-root-plain", "text/plain", std::nullopt,
                                       std::nullopt, std::nullopt, 1, false, false}};
    orvel_source::MailHeaders h;
    h.mid = "<s1@example.com>";
    ingest_ok(s, done_page({conversation("acct:c9", "Sent", 600), Change::Entry{server},
                            Change::Headers{"acct:e9", h}},
                           "k1"));
    EXPECT_EQ(text(c, "SELECT group_concat(id||':'||coalesce(readable,'-'),',') FROM (SELECT * "
                      "FROM parts WHERE entry='acct:e9' ORDER BY id)"),
              k.want);
    EXPECT_EQ(count(c, "SELECT count(*) FROM entries WHERE id='acct:out:1'"), 0);
  }
}

TEST(IngestFacts, CopiesThatAreNotTheSentMessageAreLeftAlone) {
  struct Case {
    std::string name;
    std::string entry_id;
    std::string author;
    std::string box;
    std::string mid;
  };
  const std::vector<Case> cases = {
      {"another Message-ID", "acct:e9", "me@example.com", "acct:sent", "<other@example.com>"},
      {"no Message-ID", "acct:e9", "me@example.com", "acct:sent", ""},
      {"another sender", "acct:e9", "bo@example.com", "acct:sent", "<s1@example.com>"},
      {"no shared mailbox", "acct:e9", "me@example.com", "acct:inbox", "<s1@example.com>"},
      {"a local copy itself", "acct:out:2", "me@example.com", "acct:sent", "<s1@example.com>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = engine_profile(tmp.path());
    auto& c = s.connection();
    accepted_submission(s);
    auto server = entry(k.entry_id, "acct:c9", 600, {k.box});
    server.author = {"Me", k.author};
    orvel_source::MailHeaders h;
    h.mid = k.mid;
    ingest_ok(s, done_page({conversation("acct:c9", "Sent", 600), Change::Entry{server},
                            Change::Headers{k.entry_id, h}},
                           "k1"));
    EXPECT_EQ(count(c, "SELECT count(*) FROM entries WHERE id='acct:out:1'"), 1);
    EXPECT_EQ(text(c, "SELECT json_array(remote_entry,local_entry) FROM submission"),
              R"([null,"acct:out:1"])");
  }
}

Change linked(const std::string& conversation_id, std::vector<std::string> aliases) {
  return Change::Link{conversation_id, std::move(aliases)};
}

// Conversation, message and thread aliases of one IMAP message.
std::vector<Change> imap_message(const std::string& id, const std::string& conv,
                                 std::int64_t date_ms, const std::string& box,
                                 std::vector<std::string> aliases, const std::string& title = "T",
                                 const std::string& from = "ann@example.com") {
  auto e = entry(id, conv, date_ms, {box});
  e.author = {"Someone", from};
  e.to = {{"Me", std::string("me@example.com")}};
  return {conversation(conv, title, date_ms), Change::Entry{e}, linked(conv, std::move(aliases))};
}

std::string conversations_and_members(Connection& c) {
  return text(c,
              "SELECT group_concat(x,' ') FROM (SELECT c.id||'='||(SELECT group_concat(id,',') "
              "FROM (SELECT id FROM entries e WHERE e.a=c.a AND e.conversation=c.id ORDER BY id))"
              "||'@'||c.last_ms AS x FROM conversations c ORDER BY c.id)");
}

TEST(IngestFacts, ThreadAliasesJoinConversations) {
  TempDir tmp;
  Store s = engine_profile(tmp.path());
  auto& c = s.connection();
  // A reply arrives first and records its parent's Message-ID.
  ingest_ok(s, done_page(imap_message("acct:e2", "acct:c2", 2000, "acct:inbox", {"<b>", "<a>"}),
                         "k1"));
  EXPECT_EQ(conversations_and_members(c), "acct:c2=acct:e2@2000");
  // The parent finds it; the smaller id survives.
  const auto parent = done_page(imap_message("acct:e1", "acct:c1", 1000, "acct:inbox", {"<a>"}),
                                "k2");
  ingest_ok(s, parent);
  EXPECT_EQ(conversations_and_members(c), "acct:c1=acct:e1,acct:e2@2000");
  EXPECT_EQ(text(c, "SELECT group_concat(alias||'>'||cid,' ') FROM (SELECT * FROM thread_alias "
                    "ORDER BY alias)"),
            "<a>>acct:c1 <b>>acct:c1");
  // Taken in again, the page changes nothing.
  ingest_ok(s, parent);
  EXPECT_EQ(conversations_and_members(c), "acct:c1=acct:e1,acct:e2@2000");
  EXPECT_EQ(count(c, "SELECT count(*) FROM thread_alias"), 2);
  // A conversation of drafts alone does not survive, though its id is smaller.
  ingest_ok(s, done_page(imap_message("acct:d0", "acct:c0", 3000, "acct:drafts", {"<d0>", "<b>"}),
                         "k3"));
  EXPECT_EQ(conversations_and_members(c), "acct:c1=acct:d0,acct:e1,acct:e2@2000");
  EXPECT_EQ(count(c, "SELECT count(*) FROM thread_alias WHERE cid!='acct:c1'"), 0);
  // An alias that leads nowhere leaves a message alone.
  ingest_ok(s, done_page(imap_message("acct:e5", "acct:c5", 5000, "acct:inbox", {"<z>"}), "k4"));
  EXPECT_EQ(conversations_and_members(c),
            "acct:c1=acct:d0,acct:e1,acct:e2@2000 acct:c5=acct:e5@5000");
  // A new alias named twice, beside a stored one, is stored once, with the
  // survivor.
  ingest_ok(s, done_page(imap_message("acct:e6", "acct:c6", 6000, "acct:inbox", {"<y>", "<z>", "<y>"}),
                         "k5"));
  EXPECT_EQ(conversations_and_members(c),
            "acct:c1=acct:d0,acct:e1,acct:e2@2000 acct:c5=acct:e5,acct:e6@6000");
  EXPECT_EQ(text(c, "SELECT group_concat(alias||'>'||cid,' ') FROM (SELECT * FROM thread_alias WHERE "
                    "alias IN ('<y>','<z>') ORDER BY alias)"),
            "<y>>acct:c5 <z>>acct:c5");
}

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kT0 = 100 * kDay;

TEST(IngestFacts, SubjectAliasesJoinConversationsThatSharePeople) {
  struct Case {
    std::string name;
    std::vector<Change> later;  // the message that may join acct:s1
    std::string want;
  };
  const std::string r_alias = "acct:subject:r:budget";
  const std::string o_alias = "acct:subject:o:budget";
  const std::vector<Case> cases = {
      {"a reply by subject joins",
       imap_message("acct:e2", "acct:s2", kT0 + kDay, "acct:inbox", {"<m2>", r_alias},
                    "Re: Budget"),
       "acct:s1=acct:e1,acct:e2@" + std::to_string(kT0 + kDay)},
      {"a reply by subject from a stranger stays alone",
       imap_message("acct:e2", "acct:s2", kT0 + kDay, "acct:inbox", {"<m2>", r_alias},
                    "Re: Budget", "zed@other.example"),
       "acct:s1=acct:e1@" + std::to_string(kT0) + " acct:s2=acct:e2@" +
           std::to_string(kT0 + kDay)},
      {"a reply by subject of another subject stays alone",
       imap_message("acct:e2", "acct:s2", kT0 + kDay, "acct:inbox",
                    {"<m2>", "acct:subject:r:lunch"}, "Re: Lunch"),
       "acct:s1=acct:e1@" + std::to_string(kT0) + " acct:s2=acct:e2@" +
           std::to_string(kT0 + kDay)},
      {"a reply outside the window stays alone",
       imap_message("acct:e2", "acct:s2", kT0 + 31 * kDay, "acct:inbox", {"<m2>", r_alias},
                    "Re: Budget"),
       "acct:s1=acct:e1@" + std::to_string(kT0) + " acct:s2=acct:e2@" +
           std::to_string(kT0 + 31 * kDay)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = engine_profile(tmp.path());
    auto& c = s.connection();
    run(c, "UPDATE accounts SET endpoint='me@example.com'");  // own address: shared by all
    ingest_ok(s, done_page(imap_message("acct:e1", "acct:s1", kT0, "acct:inbox", {"<m1>"},
                                        "Budget"),
                           "k1"));
    ingest_ok(s, done_page(k.later, "k2"));
    EXPECT_EQ(conversations_and_members(c), k.want);
  }
}

TEST(IngestFacts, ReplySubjectScanStopsAfterTwentyStrangers) {
  struct Case {
    std::string name;
    int strangers;  // newer conversations of the same subject sharing nobody
    bool joins;     // the oldest, which shares a person
  };
  const std::vector<Case> cases = {{"nineteen strangers", 19, true},
                                   {"twenty strangers", 20, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = engine_profile(tmp.path());
    auto& c = s.connection();
    run(c, "UPDATE accounts SET endpoint='me@example.com'");
    std::vector<Change> earlier = imap_message("acct:e0", "acct:s00", kT0, "acct:inbox", {"<m0>"},
                                               "Budget");
    for (int i = 1; i <= k.strangers; ++i) {
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      auto more = imap_message("acct:e" + n, "acct:s" + n, kT0 + i, "acct:inbox", {"<m" + n + ">"},
                               "Budget", "stranger" + n + "@example.com");
      earlier.insert(earlier.end(), more.begin(), more.end());
    }
    // A conversation of another subject in between counts for nothing.
    auto other = imap_message("acct:x", "acct:x", kT0 + 50, "acct:inbox", {"<x>"}, "Lunch",
                              "stranger@example.com");
    earlier.insert(earlier.end(), other.begin(), other.end());
    ingest_ok(s, done_page(earlier, "k1"));
    ingest_ok(s, done_page(imap_message("acct:r", "acct:zr", kT0 + 100, "acct:inbox",
                                        {"<r>", "acct:subject:r:budget"}, "Re: Budget"),
                           "k2"));
    EXPECT_EQ(count(c, "SELECT count(*) FROM entries WHERE conversation='acct:s00'"),
              k.joins ? 2 : 1);
  }
}

TEST(IngestFacts, StoredReplySubjectLetsALaterMessageJoin) {
  struct Case {
    std::string name;
    std::int64_t date_ms;  // of the later message, whose subject has no prefix
    bool joins;
  };
  // The reply's conversation ends at kT0: the later message joins when that
  // lies at most one day before or thirty days after it.
  const std::vector<Case> cases = {
      {"a day later", kT0 + kDay, true},
      {"a day and a millisecond later", kT0 + kDay + 1, false},
      {"thirty days earlier", kT0 - 30 * kDay, true},
      {"thirty days and a millisecond earlier", kT0 - 30 * kDay - 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = engine_profile(tmp.path());
    auto& c = s.connection();
    ingest_ok(s, done_page(imap_message("acct:e1", "acct:s1", kT0, "acct:inbox",
                                        {"<m1>", "acct:subject:r:budget"}, "Re: Budget"),
                           "k1"));
    EXPECT_EQ(text(c, "SELECT cid FROM thread_alias WHERE alias='acct:subject:r:budget'"),
              "acct:s1");
    ingest_ok(s, done_page(imap_message("acct:e2", "acct:s2", k.date_ms, "acct:inbox",
                                        {"<m2>", "acct:subject:o:budget"}, "Budget"),
                           "k2"));
    EXPECT_EQ(count(c, "SELECT count(*) FROM conversations"), k.joins ? 1 : 2);
    EXPECT_EQ(count(c, "SELECT count(*) FROM thread_alias WHERE alias LIKE '%:o:%'"), 0)
        << "no-prefix subjects are only looked up";
  }
}

TEST(IngestFacts, LegacyLocationEntryFoldsIntoTheCurrentOne) {
  TempDir tmp;
  Store s = engine_profile(tmp.path(), "imap");
  ASSERT_TRUE(s.enable_projection(0));  // as the engine runs: with the read model's tables
  auto& c = s.connection();
  const std::string legacy = "acct:inbox:7:5";
  ingest_ok(s, done_page({conversation("acct:old", "Old", 1000),
                          Change::Entry{entry(legacy, "acct:old", 1000, {"acct:inbox"})}},
                         "k1"));
  run(c,
      "UPDATE parts SET original=x'01',readable='body' WHERE entry='acct:inbox:7:5';"
      "INSERT INTO write_group VALUES(1,'acct',0,0);"
      "INSERT INTO write_job(op,entry,thread,verb,dest,state) VALUES(1,'acct:inbox:7:5',"
      "'acct:old','move','acct:archive','queued');"
      "INSERT INTO snoozes(a,conversation,until_ms,at_ms,label) VALUES('acct','acct:old',9,1,'');");
  const auto p = done_page({conversation("acct:gmt:1", "Old", 1000),
                            Change::Entry{entry("acct:gm:1", "acct:gmt:1", 1000, {"acct:inbox"})},
                            Change::Location{legacy, "acct:gm:1", "acct:inbox"}},
                           "k2");
  ingest_ok(s, p);
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries WHERE id='acct:inbox:7:5'"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM conversations WHERE id='acct:old'"), 0);
  EXPECT_EQ(text(c, "SELECT readable FROM parts WHERE entry='acct:gm:1' AND id='1'"), "body");
  EXPECT_EQ(text(c, "SELECT json_array(entry,thread,verb) FROM write_job"),
            R"(["acct:gm:1","acct:gmt:1","labels"])");
  EXPECT_EQ(text(c, "SELECT conversation FROM snoozes"), "acct:gmt:1");
  EXPECT_EQ(text(c, "SELECT entry FROM imap_location WHERE location='acct:inbox:7:5'"),
            "acct:gm:1");
  ingest_ok(s, p);
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries"), 1);
}

TEST(IngestFacts, LocationThatIsTheEntryIdKeepsTheEntry) {
  TempDir tmp;
  Store s = engine_profile(tmp.path(), "imap");
  auto& c = s.connection();
  const std::string id = "acct:inbox:7:5";
  ingest_ok(s, done_page({conversation("acct:c", "T", 1000),
                          Change::Entry{entry(id, "acct:c", 1000, {"acct:inbox"})},
                          Change::Location{id, id, "acct:inbox"}},
                         "k1"));
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM imap_location"), 1);
}

TEST(IngestFacts, StoredMessagesFeedTheCorrespondentsIndex) {
  TempDir tmp;
  Store s = engine_profile(tmp.path());
  auto& c = s.connection();
  run(c, "UPDATE accounts SET endpoint='me@example.com'");
  auto received = entry("acct:e1", "acct:c1", 1000, {"acct:inbox"});
  received.author = {"Ann", std::string("ann@example.com")};
  received.to = {{"Me", std::string("ME@example.com")}, {"Bo", std::string(" Bo+x@Example.COM ")}};
  received.cc = {{"", std::string("no-reply@example.com")}, {"Cy", std::nullopt}};
  auto sent = entry("acct:e2", "acct:c1", 2 * kDay + 5, {"acct:sent"});
  sent.author = {"Me", std::string("me@example.com")};
  sent.to = {{"Ann B", std::string("ann@example.com")}};
  auto draft = entry("acct:e3", "acct:c1", 3 * kDay, {"acct:sent", "acct:drafts"});
  draft.author = {"Me", std::string("me@example.com")};
  draft.to = {{"Di", std::string("di@example.com")}};
  const auto p = done_page({conversation("acct:c1", "T", 1000), Change::Entry{received},
                            Change::Entry{sent}, Change::Entry{draft}},
                           "k1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ingest_ok(s, p);
    EXPECT_EQ(text(c, "SELECT group_concat(address||'|'||name||'|'||last_ms||'|'||written,' ') "
                      "FROM (SELECT * FROM correspondent ORDER BY address)"),
              "ann@example.com|Ann B|172800005|1 bo+x@example.com|Bo|1000|0 "
              "di@example.com|Di|259200000|0");
    EXPECT_EQ(text(c, "SELECT group_concat(address||'@'||day||'='||n,' ') FROM correspondent_sent"),
              "ann@example.com@2=1");
  }
  EXPECT_EQ(text(c, "SELECT group_concat(term,' ') FROM (SELECT term FROM correspondent_term "
                    "WHERE address='ann@example.com' ORDER BY term)"),
            "ann ann b ann@example.com b com example");
}

// The changes that come with each message of an IMAP page (its headers, its
// thread links, its location, a problem) leave the people index as the
// messages give it each on a page of its own.
TEST(IngestFacts, CorrespondentsOfAPageDoNotDependOnTheChangesBetweenItsMessages) {
  struct Mail {
    std::string id;
    std::int64_t date;
    std::string box;
    orvel_source::Actor author;
    std::vector<orvel_source::Actor> to;
  };
  const std::vector<Mail> mails = {
      {"acct:e1", 1000, "acct:inbox", {"Ann", std::string("ann@example.com")}, {{"Bo", std::string("bo@example.com")}}},
      {"acct:e2", 2000, "acct:sent", {"Me", std::string("me@example.com")}, {{"Ann Lee", std::string("ann@example.com")}}},
      {"acct:e3", 500, "acct:inbox", {"A. Lee", std::string("ann@example.com")}, {{"Robert", std::string("bo@example.com")}}},
      {"acct:e4", 3000, "acct:sent", {"Me", std::string("me@example.com")}, {{"", std::string("bo@example.com")}}},
  };
  auto changes_of = [&](std::size_t i) {
    const Mail& m = mails[i];
    auto e = entry(m.id, "acct:c1", m.date, {m.box});
    e.author = m.author;
    e.to = m.to;
    orvel_source::MailHeaders h;
    h.mid = "<" + std::to_string(i) + "@example.com>";
    h.subject = "T";
    std::vector<Change> out{conversation("acct:c1", "T", m.date), Change::Entry{e}, Change::Headers{m.id, h},
                            Change::Link{"acct:c1", {"acct:" + h.mid}},
                            Change::Location{m.id + ":at", m.id, "INBOX"}};
    if (i == 2) out.push_back(Change::Problem{m.id, "unreadableHeader at IMAP FETCH"});
    return out;
  };
  auto index_of = [](Connection& c) {
    return text(c, "SELECT group_concat(address||'|'||name||'|'||last_ms||'|'||written,' ') FROM (SELECT * FROM "
                   "correspondent ORDER BY address)") +
           " / " + text(c, "SELECT group_concat(address||'@'||day||'='||n,' ') FROM (SELECT * FROM correspondent_sent "
                           "ORDER BY address,day)") +
           " / " + text(c, "SELECT group_concat(address||':'||term,' ') FROM (SELECT * FROM correspondent_term ORDER "
                           "BY address,term)");
  };
  TempDir one_tmp, each_tmp;
  Store one = engine_profile(one_tmp.path());
  Store each = engine_profile(each_tmp.path());
  for (Store* s : {&one, &each}) run(s->connection(), "UPDATE accounts SET endpoint='me@example.com'");
  std::vector<Change> all;
  for (std::size_t i = 0; i < mails.size(); ++i) {
    auto changes = changes_of(i);
    ingest_ok(each, done_page(changes, "k" + std::to_string(i)));
    all.insert(all.end(), changes.begin(), changes.end());
  }
  ingest_ok(one, done_page(all, "k"));
  const std::string got = index_of(one.connection());
  EXPECT_EQ(got, index_of(each.connection()));
  EXPECT_NE(got.find("ann@example.com|"), std::string::npos) << got;
}

TEST(IngestFacts, AFailedFactKeepsThePageOut) {
  struct Case {
    std::string name;
    std::string setup;  // breaks one of the writes
    std::vector<Change> tail;  // after a new message of the page
    std::string error;         // part of the failure's text
  };
  const std::vector<Case> cases = {
      {"headers of a message that is not stored", "",
       {Change::Headers{"acct:missing", full_headers()}}, "FOREIGN KEY"},
      {"sent-copy matching", "DROP TABLE submission", {Change::Headers{"acct:e1", full_headers()}},
       "no such table: submission"},
      {"signals", "DROP TABLE mail_signals", {Change::Headers{"acct:e1", full_headers()}},
       "no such table: mail_signals"},
      {"thread aliases", "DROP TABLE thread_alias", {linked("acct:c1", {"<a>"})},
       "no such table: thread_alias"},
      {"location of a message that is not stored",
       "INSERT INTO conversations VALUES('acct','acct:old','Old',1,'People',0);"
       "INSERT INTO entries(a,id,conversation,author,date_ms,preview,unread,starred) "
       "VALUES('acct','acct:L','acct:old','Ann',1,'',0,0);",
       {Change::Location{"acct:L", "acct:missing", "acct:inbox"}}, "FOREIGN KEY"},
      {"people index", "DROP TABLE correspondent_term", {}, "no such table: correspondent_term"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = engine_profile(tmp.path());
    auto& c = s.connection();
    ingest_ok(s, done_page({}, "k0"));
    if (!k.setup.empty()) run(c, k.setup);
    const std::int64_t entries_before = count(c, "SELECT count(*) FROM entries");
    std::vector<Change> changes = {conversation("acct:c1", "Hello", 1000),
                                   Change::Entry{entry("acct:e1", "acct:c1", 1000, {"acct:inbox"})}};
    changes.insert(changes.end(), k.tail.begin(), k.tail.end());
    auto r = s.intake().ingest_page("acct", "main", done_page(changes, "k1"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(k.error), std::string::npos) << r.error().message();
    auto progress = s.intake().progress("acct", "main");
    ASSERT_TRUE(progress);
    EXPECT_EQ(*progress, (Progress{"k0", std::nullopt}));
    EXPECT_EQ(count(c, "SELECT count(*) FROM entries"), entries_before);
    EXPECT_EQ(count(c, "SELECT count(*) FROM conversations WHERE id='acct:c1'"), 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM correspondent"), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(c.get()));
  }
}

}  // namespace ingest_facts_test
}  // namespace ingest_facts_test
}  // namespace orvel_store
