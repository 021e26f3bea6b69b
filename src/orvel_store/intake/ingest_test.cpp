#include "orvel_store/intake/ingest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "orvel_store/echo.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"

namespace orvel_store {
namespace ingest_test {

using namespace orvel_store::testing;

ChangePage page(std::vector<Change> changes, PageEnd end) {
  return ChangePage{std::move(changes), std::move(end)};
}

orvel_source::ProviderFailure failure(orvel_domain::statics::Kept reason,
                                      orvel_domain::statics::Kept domain) {
  orvel_source::ProviderFailure f;
  f.kind = orvel_source::FailureKind::Unavailable;
  f.reason = reason;
  f.domain = domain;
  return f;
}

TEST(Ingest, CheckpointForms) {
  struct Case {
    std::string name;
    std::vector<PageEnd> ends;  // pages taken in, in order
    bool ended;                 // of the last page
    Progress want;
  };
  const std::vector<Case> cases = {
      {"continuation on a new stream", {PageEnd::More{"c1"}}, false, {std::nullopt, "c1"}},
      {"continuation keeps the checkpoint",
       {PageEnd::Done{"k1"}, PageEnd::More{"c2"}},
       false,
       {"k1", "c2"}},
      {"complete checkpoint clears the continuation",
       {PageEnd::More{"c1"}, PageEnd::Done{"k1"}},
       true,
       {"k1", std::nullopt}},
      {"partial stores both", {PageEnd::Partial{"c7"}}, true, {"partial:c7", "c7"}},
      {"failure after a continuation keeps it",
       {PageEnd::More{"c1"}, PageEnd::Retry{failure("quotaExceeded", "usageLimits")}},
       true,
       {"quotaExceeded", "c1"}},
      {"failure on a new stream",
       {PageEnd::Retry{failure("quotaExceeded", "usageLimits")}},
       true,
       {"quotaExceeded", "retry"}},
      {"failure names its place",
       {PageEnd::Retry{failure("badReply", "client at IMAP FETCH")}},
       true,
       {"badReply at IMAP FETCH", "retry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s = profile_with_account(tmp.path());
    Result<Ingested> last = Ingested{};
    for (const auto& end : c.ends) {
      last = s.intake().ingest_page("acct", "main", page({}, end));
      ASSERT_TRUE(last) << last.error().message();
    }
    EXPECT_EQ(last->ended, c.ended);
    auto got = s.intake().progress("acct", "main");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto other = s.intake().progress("acct", "other");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, Progress{});
  }
}

TEST(Ingest, SameCompletePageTwiceWritesNothing) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  auto p = page({Change::Collection{{"acct:inbox", "Other name", orvel_source::CollectionRole::Inbox}}},
                PageEnd::Done{"k1"});
  ASSERT_TRUE(s.intake().ingest("acct", "main", p));
  const auto before = sqlite3_total_changes64(s.connection().get());
  auto again = s.intake().ingest("acct", "main", p);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(sqlite3_total_changes64(s.connection().get()), before);
  // An existing collection keeps its name: registration updates it.
  EXPECT_EQ(count(s.connection(), "SELECT count(*) FROM collections WHERE name='Other name'"), 0);
}

TEST(Ingest, FailingChangeLeavesNothingOfThePage) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  ASSERT_TRUE(s.intake().ingest("acct", "main", page({}, PageEnd::Done{"k0"})));
  // google_seen belongs to the Google account store and is missing here, so
  // the fifth change fails.
  auto r = s.intake().ingest_page(
      "acct", "main",
      page({Change::Collection{{"acct:new", "New", orvel_source::CollectionRole::Custom}},
            conversation("acct:c1", "Hello", 1000),
            Change::Entry{entry("acct:e1", "acct:c1", 1000, {"acct:inbox"})},
            Change::Flags{"acct:e1", false, true}, Change::Seen{"acct:e1", "g1"}},
           PageEnd::Done{"k1"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(r.error().v));
  auto& c = s.connection();
  EXPECT_EQ(count(c, "SELECT count(*) FROM collections WHERE id='acct:new'"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM conversations"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memberships"), 0);
  auto p = s.intake().progress("acct", "main");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Progress{"k0", std::nullopt}));
  EXPECT_TRUE(sqlite3_get_autocommit(c.get()));
}

TEST(Ingest, EntryWithEverythingThatHangsOffIt) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  auto e = entry("acct:e1", "acct:c1", 5000, {"acct:inbox", "acct:archive"});
  e.to = {{"Bo", std::string("bo@example.com")}, {"Cy", std::nullopt}};
  e.cc = {{"Di", std::string("di@example.com")}};
  e.quote = std::pair{std::string("Bo"), std::string("earlier words")};
  e.invite = orvel_source::Invite{"Lunch", "Cafe", 7000, 8000};
  e.size_estimate = 4096;
  e.parts = {
      orvel_source::Part{"1", "text/plain", std::string("utf-8"), std::nullopt, std::nullopt, 10,
                         false, true},
      orvel_source::Part{"2", "text/html", std::nullopt, std::nullopt, std::nullopt, 20, true, true},
      orvel_source::Part{"3", "image/png", std::nullopt, std::string("logo"),
                         std::string("logo.png"), 30, false, false},
  };
  ASSERT_TRUE(
      s.intake().ingest_target("acct", {conversation("acct:c1", "Hi", 5000), Change::Entry{e}}));
  auto& c = s.connection();
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries WHERE quote_by='Bo' AND quote_text='earlier "
                     "words' AND size_estimate=4096 AND endpoint='ann@example.com' AND unread=1"),
            1);
  auto recipients = c.query_one<std::string>(
      "SELECT group_concat(role||ordinal||name||coalesce(endpoint,'-'),' ') FROM (SELECT * FROM "
      "recipients ORDER BY role DESC,ordinal)");
  ASSERT_TRUE(recipients);
  EXPECT_EQ(*recipients, "to0Bobo@example.com to1Cy- cc0Didi@example.com");
  EXPECT_EQ(count(c, "SELECT count(*) FROM invites WHERE title='Lunch' AND location='Cafe' AND "
                     "start_ms=7000 AND end_ms=8000"),
            1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM parts WHERE entry='acct:e1'"), 3);
  // A descriptor for a charset, a content id or an HTML part; an estimate mark where estimated.
  auto descriptors = c.query_one<std::string>(
      "SELECT group_concat(part||'='||coalesce(charset,'-')||'/'||coalesce(cid,'-'),' ') FROM "
      "(SELECT * FROM mime_descriptor ORDER BY part)");
  ASSERT_TRUE(descriptors);
  EXPECT_EQ(*descriptors, "1=utf-8/- 2=-/- 3=-/logo");
  EXPECT_EQ(count(c, "SELECT count(*) FROM part_size_estimate WHERE part='2'"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM part_size_estimate"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memberships WHERE entry='acct:e1'"), 2);

  // Stored already: nothing is written again, not even memberships or flags.
  auto moved = entry("acct:e1", "acct:c1", 9999, {"acct:sent"});
  moved.unread = false;
  ASSERT_TRUE(s.intake().ingest_target("acct", {Change::Entry{moved}}));
  EXPECT_EQ(count(c, "SELECT date_ms FROM entries WHERE id='acct:e1'"), 5000);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memberships WHERE entry='acct:e1'"), 2);
  EXPECT_EQ(count(c, "SELECT count(*) FROM recipients"), 3);
}

// A message of many parts, two of them listed twice, ends with the later
// listing's row, the later descriptor and any estimate mark of each part.
TEST(Ingest, ManyPartsEndAsPartByPart) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  auto e = entry("acct:e1", "acct:c1", 5000, {"acct:inbox"});
  for (int i = 0; i < 70; ++i) {
    const std::string id = std::to_string(i);
    e.parts.push_back(orvel_source::Part{id, i % 3 == 0 ? "text/html" : "text/plain",
                                         i % 4 == 0 ? std::optional<std::string>("utf-8") : std::nullopt,
                                         i % 5 == 0 ? std::optional<std::string>("cid" + id) : std::nullopt,
                                         std::nullopt, static_cast<std::uint64_t>(i), i % 7 == 0, true});
  }
  e.parts.push_back(orvel_source::Part{"4", "image/png", std::nullopt, std::string("again"),
                                       std::string("a.png"), 99, false, false});
  e.parts.push_back(orvel_source::Part{"5", "text/plain", std::nullopt, std::nullopt, std::nullopt, 98,
                                       true, false});
  ASSERT_TRUE(s.intake().ingest_target("acct", {conversation("acct:c1", "Hi", 5000), Change::Entry{e}}));

  std::map<std::string, const orvel_source::Part*> last, described;
  std::set<std::string> estimated;
  for (const auto& part : e.parts) {
    last[part.id] = &part;
    if (part.charset || part.cid || part.mime == "text/html") described[part.id] = &part;
    if (part.estimated) estimated.insert(part.id);
  }
  auto& c = s.connection();
  auto parts = c.query_rows<std::string, std::string, std::optional<std::string>, std::int64_t, bool>(
      "SELECT id,mime,filename,size,downloadable FROM parts WHERE entry='acct:e1' ORDER BY id");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), last.size());
  for (const auto& [id, mime, filename, size, downloadable] : *parts) {
    SCOPED_TRACE(id);
    const auto& want = *last.at(id);
    EXPECT_EQ(mime, want.mime);
    EXPECT_EQ(filename, want.filename);
    EXPECT_EQ(size, static_cast<std::int64_t>(want.size));
    EXPECT_EQ(downloadable, want.downloadable);
  }
  auto descriptors = c.query_rows<std::string, std::optional<std::string>, std::optional<std::string>>(
      "SELECT part,charset,cid FROM mime_descriptor ORDER BY part");
  ASSERT_TRUE(descriptors);
  ASSERT_EQ(descriptors->size(), described.size());
  for (const auto& [id, charset, cid] : *descriptors) {
    SCOPED_TRACE(id);
    EXPECT_EQ(charset, described.at(id)->charset);
    EXPECT_EQ(cid, described.at(id)->cid);
  }
  auto marks = c.query_rows<std::string>("SELECT part FROM part_size_estimate ORDER BY part");
  ASSERT_TRUE(marks);
  std::set<std::string> marked;
  for (const auto& [id] : *marks) marked.insert(id);
  EXPECT_EQ(marked, estimated);
}

TEST(Ingest, GmailPlaceholderIsFilledIn) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path(), "g", "google");
  auto& c = s.connection();
  auto placeholder = orvel_source::unreadable_entry("g:gm:1", "g:gmt:1", 1000, {"g:inbox"},
                                                    "unreadableMessage");
  ASSERT_TRUE(s.intake().ingest_target("g", placeholder));
  ASSERT_EQ(count(c, "SELECT count(*) FROM entry_problem"), 1);
  ASSERT_TRUE(c.execute("UPDATE entries SET unread=0,starred=1"));

  auto full = entry("g:gm:1", "g:gmt:1", 2000, {"g:archive"});
  full.to = {{"Bo", std::nullopt}};
  full.invite = orvel_source::Invite{"Talk", "Room", 1, 2};
  ASSERT_TRUE(s.intake().ingest_target("g", {Change::Entry{full}}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM entry_problem"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM entries WHERE date_ms=2000 AND author='Ann' AND "
                     "unread=0 AND starred=1"),
            1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM recipients"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM invites"), 1);
  // Memberships stay as stored.
  EXPECT_EQ(count(c, "SELECT count(*) FROM memberships WHERE box='g:inbox'"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memberships WHERE box='g:archive'"), 0);

  // Once filled in, the message is stored for good: a later copy writes nothing.
  full.date_ms = 3000;
  ASSERT_TRUE(s.intake().ingest_target("g", {Change::Entry{full}}));
  EXPECT_EQ(count(c, "SELECT date_ms FROM entries"), 2000);
}

TEST(Ingest, ArrivalsAreNotedOnlyWhileWatched) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  auto& c = s.connection();
  ASSERT_TRUE(s.intake().ingest_target(
      "acct", {conversation("acct:c", "T", 1), Change::Entry{entry("acct:e0", "acct:c", 1, {})}}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM arrival"), 0);
  ASSERT_TRUE(c.execute("INSERT INTO arrival_base VALUES('acct',1000000)"));
  struct Case {
    std::string id;
    std::int64_t date_ms;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"acct:e1", 1000000 - 600000, true},
      {"acct:e2", 1000000 - 600001, false},
      {"acct:e3", 2000000, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    ASSERT_TRUE(
        s.intake().ingest_target("acct", {Change::Entry{entry(k.id, "acct:c", k.date_ms, {})}}));
    EXPECT_EQ(count(c, "SELECT count(*) FROM arrival WHERE entry='" + k.id + "'"), k.noted ? 1 : 0);
  }
  // A noted arrival carries the time it was stored.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_EQ(count(c, "SELECT count(*) FROM arrival WHERE abs(at_ms-" + std::to_string(now) +
                         ")>60000"),
            0);
}

// One page of messages of one account: the sender of each is indexed, and
// its recipients count as written to only when the person sent it and it is
// no draft (the account's own address, or a sent mailbox).
TEST(Ingest, PeopleOfAPageAreIndexedWithWhoWrote) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  auto& c = s.connection();
  ASSERT_TRUE(c.execute("UPDATE accounts SET endpoint='me@example.com' WHERE id='acct'"));
  struct Case {
    std::string name;
    std::string author;
    std::vector<std::string> boxes;
    bool with_recipient;
    bool written;
  };
  const std::vector<Case> cases = {
      {"own address", "me@example.com", {"acct:inbox"}, true, true},
      {"own address in drafts", "me@example.com", {"acct:drafts"}, true, false},
      {"sent mailbox", "alias@example.com", {"acct:sent"}, true, true},
      {"sent and drafts", "alias@example.com", {"acct:sent", "acct:drafts"}, true, false},
      {"someone else", "zed@example.com", {"acct:inbox"}, true, false},
      {"no recipients", "yan@example.com", {"acct:sent"}, false, false},
  };
  std::vector<Change> changes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    auto e = entry("acct:e" + n, "acct:c" + n, 1000 + static_cast<std::int64_t>(i), cases[i].boxes);
    e.author = {"Author " + n, cases[i].author};
    if (cases[i].with_recipient) e.to = {{"To " + n, "to" + n + "@example.com"}};
    changes.push_back(conversation("acct:c" + n, "T", 1000));
    changes.push_back(Change::Entry{e});
  }
  ASSERT_TRUE(s.intake().ingest("acct", "stream", page(changes, PageEnd::Done{"1"})));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string n = std::to_string(i);
    const bool own = k.author == "me@example.com";
    EXPECT_EQ(count(c, "SELECT count(*) FROM correspondent WHERE address='" + k.author + "'"),
              own ? 0 : 1);
    if (!k.with_recipient) continue;
    EXPECT_EQ(count(c, "SELECT written FROM correspondent WHERE address='to" + n + "@example.com'"),
              k.written ? 1 : 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM correspondent_sent WHERE address='to" + n +
                           "@example.com'"),
              k.written ? 1 : 0);
  }
}

// The conversation row after a Conversation change (title "new", dated 100)
// for a conversation stored with title "old", dated 500.
TEST(Ingest, ConversationRule) {
  struct Case {
    std::string name;
    std::string kind;         // of the account
    std::string id;           // of the conversation, under account "a"
    bool mail;                // the conversation holds a message outside drafts
    bool draft_next;          // the change is followed by an entry in drafts
    std::string want_title;
  };
  const std::vector<Case> cases = {
      {"a draft does not retitle a conversation with mail", "imap", "a:c", true, true, "old"},
      {"without mail outside drafts an older change wins", "google", "a:gmt:1", false, false,
       "new"},
      {"an older change of a Gmail conversation with mail is ignored", "google", "a:gmt:1", true,
       false, "old"},
      {"an older change of an IMAP conversation is applied", "imap", "a:c", true, false, "new"},
      {"a draft into an older Gmail conversation without mail", "google", "a:gmt:1", false, true,
       "old"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Store s = profile_with_account(tmp.path(), "a", k.kind);
    auto& c = s.connection();
    ASSERT_TRUE(s.intake().ingest_target(
        "a", {conversation(k.id, "old", 500),
              Change::Entry{entry("a:e1", k.id, 500, {k.mail ? "a:inbox" : "a:drafts"})}}));
    std::vector<Change> changes = {conversation(k.id, "new", 100)};
    if (k.draft_next)
      changes.push_back(Change::Entry{entry("a:e2", k.id, 100, {"a:archive", "a:drafts"})});
    ASSERT_TRUE(s.intake().ingest_target("a", changes));
    auto title = c.query_one<std::string>("SELECT title FROM conversations");
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, k.want_title);
  }
}

TEST(Ingest, ProblemRetryTimes) {
  struct Case {
    std::string reason;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"unreadableHeader", false},
      {"unreadableHeader at IMAP 12", true},
      {"unreadableStructure", false},
      {"unreadableStructure at IMAP INBOX/3", true},
      {"messageTooLarge", true},
      {"unreadableMessage at IMAP 9", true},
      {"somethingElse at IMAP 9", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    TempDir tmp;
    Store s = profile_with_account(tmp.path());
    auto& c = s.connection();
    ASSERT_TRUE(s.intake().ingest_target(
        "acct", {conversation("acct:c", "T", 1), Change::Entry{entry("acct:e", "acct:c", 1, {})},
                 Change::Problem{"acct:e", k.reason}, Change::Problem{"acct:unknown", k.reason}}));
    EXPECT_EQ(count(c, "SELECT count(*) FROM entry_problem"), 1);
    const std::int64_t now = echo::now_ms();
    auto next = c.query_one<std::optional<std::int64_t>>("SELECT next_ms FROM entry_problem");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->has_value(), k.retry);
    if (!k.retry) continue;
    EXPECT_GT(**next, now + 50000);
    EXPECT_LE(**next, now + 60000);
    // A second problem keeps the first retry time, and takes its reason.
    ASSERT_TRUE(c.execute("UPDATE entry_problem SET next_ms=42"));
    ASSERT_TRUE(s.intake().ingest_target("acct", {Change::Problem{"acct:e", "messageTooLarge"}}));
    EXPECT_EQ(count(c, "SELECT next_ms FROM entry_problem WHERE reason='messageTooLarge'"), 42);
  }
}

TEST(Ingest, SmallChanges) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  auto& c = s.connection();
  ASSERT_TRUE(c.batch(
      "CREATE TABLE google_seen(a TEXT NOT NULL,entry TEXT NOT NULL,generation TEXT NOT "
      "NULL,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE "
      "CASCADE)"));
  ASSERT_TRUE(s.intake().ingest_target(
      "acct", {conversation("acct:c", "T", 1), Change::Entry{entry("acct:e", "acct:c", 1, {})},
               Change::SizeEstimate{"acct:e", 100}, Change::SizeEstimate{"acct:e", 200},
               Change::SizeEstimate{"acct:missing", 5}, Change::Flags{"acct:e", false, true},
               Change::Seen{"acct:e", "g1"}, Change::Seen{"acct:e", "g2"},
               Change::Location{"L1", "acct:e", "INBOX"}, Change::Location{"L1", "acct:e", "Moved"},
               Change::Location{"L2", "acct:e", "Sent"}, Change::RemoveLocation{"L2"},
               Change::InventoryEstimate{77}, Change::InventoryEstimate{78},
               Change::Counts{"acct:inbox", 10, 3, false}}));
  EXPECT_EQ(count(c, "SELECT size_estimate FROM entries"), 100);
  EXPECT_EQ(count(c, "SELECT unread*10+starred FROM entries"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM google_seen WHERE generation='g2'"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM imap_location WHERE location='L1' AND folder='INBOX'"),
            1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM imap_location"), 1);
  EXPECT_EQ(count(c, "SELECT messages FROM inventory_estimate WHERE a='acct'"), 78);

  // Unchanged counts keep their time; a changed count moves it.
  ASSERT_TRUE(c.execute("UPDATE provider_count SET at_ms=5"));
  ASSERT_TRUE(s.intake().ingest_target("acct", {Change::Counts{"acct:inbox", 10, 3, false}}));
  EXPECT_EQ(count(c, "SELECT at_ms FROM provider_count"), 5);
  ASSERT_TRUE(s.intake().ingest_target("acct", {Change::Counts{"acct:inbox", 10, 3, true}}));
  EXPECT_GT(count(c, "SELECT at_ms FROM provider_count"), 5);
  EXPECT_EQ(count(c, "SELECT conversations FROM provider_count"), 1);
}

TEST(Ingest, EntryGoneRefreshesItsConversation) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path());
  auto& c = s.connection();
  ASSERT_TRUE(s.intake().ingest_target(
      "acct", {conversation("acct:c", "T", 900),
               Change::Entry{entry("acct:e1", "acct:c", 300, {"acct:inbox"})},
               Change::Entry{entry("acct:e2", "acct:c", 900, {"acct:inbox"})},
               Change::Entry{entry("acct:e3", "acct:c", 950, {"acct:drafts"})},
               conversation("acct:d", "D", 1), Change::RemoveConversation{"acct:d"}}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM conversations"), 1);
  ASSERT_TRUE(s.intake().ingest_target("acct", {Change::RemoveEntry{"acct:e2"}}));
  // The newest message outside drafts dates the conversation.
  EXPECT_EQ(count(c, "SELECT last_ms FROM conversations"), 300);
  ASSERT_TRUE(s.intake().ingest_target("acct", {Change::RemoveEntry{"acct:e1"}}));
  EXPECT_EQ(count(c, "SELECT last_ms FROM conversations"), 950);
  ASSERT_TRUE(s.intake().ingest_target(
      "acct", {Change::RemoveEntry{"acct:e3"}, Change::RemoveEntry{"acct:never"}}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM conversations"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memberships"), 0);
}

TEST(Ingest, LabelsAnswerTheRelabelledEntries) {
  TempDir tmp;
  Store s = profile_with_account(tmp.path(), "g", "google");
  auto& c = s.connection();
  ASSERT_TRUE(s.intake().ingest_target(
      "g",
      {conversation("g:gmt:1", "T", 1), Change::Entry{entry("g:gm:1", "g:gmt:1", 1, {"g:inbox"})},
       Change::Entry{entry("g:gm:2", "g:gmt:1", 1, {"g:inbox"})}}));
  auto labels = [](std::string id, std::vector<std::string> boxes, std::uint64_t h) {
    return Change::Labels{id, std::move(boxes), {}, h, true, false, false};
  };
  auto r = s.intake().ingest_page(
      "g", "gmail-history-v1",
      page({labels("g:gm:1", {"g:inbox"}, 10), labels("g:gm:2", {"g:archive"}, 10),
            labels("g:gm:missing", {"g:archive"}, 10)},
           PageEnd::More{"c"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->ended);
  EXPECT_EQ(r->relabelled, std::vector<std::string>{"g:gm:2"});
  EXPECT_EQ(count(c, "SELECT count(*) FROM label_seen"), 2);
}

TEST(Ingest, CompleteHistoryCheckpointSettlesEchoes) {
  struct Case {
    std::string stream;
    std::string checkpoint;
    bool settled;
    bool seen_dropped;
  };
  const std::vector<Case> cases = {
      {"gmail-history-v1", "900", true, true},
      {"gmail-history-v1", "not a number", true, false},
      {"gmail-history-v2", "900", false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.stream + " " + k.checkpoint);
    TempDir tmp;
    Store s = profile_with_account(tmp.path(), "g", "google");
    auto& c = s.connection();
    ASSERT_TRUE(c.execute("INSERT INTO label_due VALUES('g','g:gm:1','g:g:l:X',1,1,0,NULL)"));
    ASSERT_TRUE(c.execute("INSERT INTO label_seen VALUES('g','g:gm:1',800,0)"));
    ASSERT_TRUE(s.intake().ingest("g", k.stream, page({}, PageEnd::Done{k.checkpoint})));
    EXPECT_EQ(count(c, "SELECT count(*) FROM label_due"), k.settled ? 0 : 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM label_seen"), k.seen_dropped ? 0 : 1);
  }
}

}  // namespace ingest_test
}  // namespace orvel_store
