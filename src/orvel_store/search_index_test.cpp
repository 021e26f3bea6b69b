// The full-text index kept by the store: what queues a message, that a
// message indexed again keeps none of its old words, that a deleted message
// leaves the index, and that searches built by the query language find the
// messages taken in through the ingest road.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "orvel_core/time.hpp"
#include "orvel_store/ingest_testing.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/knowing/knowledge.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace search_index_test {

using orvel_source::Change;
using orvel_source::ChangePage;
using orvel_source::PageEnd;
using Rows = std::vector<std::int64_t>;

// A started profile with account "acct" and its usual mailboxes.
struct Profile : testing::StartedProfile {
  Profile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:inbox','inbox','Inbox'),"
            "('acct','acct:archive','archive','Archive');") {
    // With the read model on, every page taken in feeds the index.
    auto r = s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
  }

  void take_in(std::vector<Change> changes) {
    auto r =
        s.intake().ingest_page("acct", "main", ChangePage{std::move(changes), PageEnd::More{"c"}});
    ASSERT_TRUE(r) << r.error().message();
  }
  void index_all() {
    for (;;) {
      auto left = s.searcher().index_dirty(1000);
      ASSERT_TRUE(left) << left.error().message();
      if (*left == 0) break;
    }
  }
  std::int64_t row_of(std::string_view id) {
    auto r = c.query_one<std::int64_t>("SELECT row_id FROM entries WHERE id=?1", id);
    EXPECT_TRUE(r) << id;
    return r ? *r : -1;
  }
  Rows queued() {
    Rows rows;
    auto st = c.prepare("SELECT row FROM search_dirty ORDER BY row");
    while (st && *st->step()) rows.push_back(*st->column<std::int64_t>(0));
    return rows;
  }
  // The rows the full-text expression matches, ascending.
  Rows matches(std::string_view expr) {
    return testing::fts_matches(c, expr);
  }
  // The rows a typed search text finds.
  Rows search(std::string_view text) {
    auto expr = search::match_expr(search::parse(text, 0, 0));
    return expr ? matches(*expr) : Rows{};
  }
  // The index agrees with its stored texts.
  void expect_consistent() {
    auto r = c.execute("INSERT INTO mail_fts(mail_fts,rank) VALUES('integrity-check',1)");
    EXPECT_TRUE(r) << r.error().message();
  }
};

orvel_source::Entry message(const std::string& id, const std::string& author,
                            const std::string& preview) {
  auto e = testing::entry(id, "acct:c1", 1000, {"acct:inbox"});
  e.author = {author, std::string("someone@example.com")};
  e.preview = preview;
  e.to = {{"Dora Finch", std::string("dora@example.com")}};
  return e;
}

TEST(SearchIndex, IngestedMessagesAreFoundByTypedSearches) {
  Profile p;
  p.take_in({testing::conversation("acct:c1", "Quarterly numbers", 1000),
             Change::Entry{message("acct:e1", "Ann Lee", "budget draft attached")},
             Change::Entry{message("acct:e2", "Bob Stone", "lunch on friday")}});
  EXPECT_TRUE(p.queued().empty()) << "taking in a page feeds the index";
  const auto e1 = p.row_of("acct:e1");
  const auto e2 = p.row_of("acct:e2");
  struct Case {
    std::string_view text;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"budget", {e1}},
      {"budg", {e1}},
      {"budg ", {}},
      {"from:ann", {e1}},
      {"from:bob OR from:ann", {e1, e2}},
      {"to:dora lunch ", {e2}},
      {"subject:quarterly", {e1, e2}},
      {"\"lunch on\"", {e2}},
      {"\"on lunch\"", {}},
      {"budget OR lunch ", {e1, e2}},
      {"budget lunch ", {}},
      {"is:unread budget ", {e1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(p.search(k.text), k.want);
  }
  p.expect_consistent();
}

TEST(SearchIndex, ChangesQueueTheMessage) {
  struct Case {
    std::string_view name;
    std::string_view sql;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"new preview", "UPDATE entries SET preview='other'", true},
      {"new author", "UPDATE entries SET author='Zed'", true},
      {"new address", "UPDATE entries SET endpoint='z@example.com'", true},
      {"another conversation",
       "INSERT INTO conversations VALUES('acct','acct:c2','Other',1,'People',0);"
       "UPDATE entries SET conversation='acct:c2'",
       true},
      {"readable text of a part", "UPDATE parts SET readable='the body'", true},
      {"composed headers",
       "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) "
       "VALUES('acct','acct:e1','m@x','','','Own')",
       true},
      {"flags only", "UPDATE entries SET unread=0,starred=1", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    p.take_in({testing::conversation("acct:c1", "Hello", 1000),
               Change::Entry{message("acct:e1", "Ann", "first")}});
    ASSERT_TRUE(p.queued().empty());
    p.run(k.sql);
    EXPECT_EQ(p.queued(), k.queued ? Rows{p.row_of("acct:e1")} : Rows{});
  }
}

TEST(SearchIndex, IndexedAgainKeepsNoOldWords) {
  Profile p;
  p.take_in({testing::conversation("acct:c1", "Hello", 1000),
             Change::Entry{message("acct:e1", "Ann", "oldword shared")}});
  const auto e1 = p.row_of("acct:e1");
  ASSERT_EQ(p.search("oldword "), Rows{e1});

  struct Step {
    std::string_view sql;
    std::string_view gone;   // no longer found
    std::string_view found;  // found now
  };
  const std::vector<Step> steps = {
      {"UPDATE entries SET preview='newword shared'", "oldword ", "newword "},
      {"UPDATE entries SET author='Zed'", "from:ann", "from:zed"},
      {"INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) "
       "VALUES('acct','acct:e1','m@x','','','Ownsubject')",
       "subject:hello", "subject:ownsubject"},
      {"UPDATE compose_headers SET subject='Renamed'", "subject:ownsubject", "subject:renamed"},
      {"UPDATE parts SET readable='bodyword only'", "newword ", "bodyword "},
  };
  for (const auto& k : steps) {
    SCOPED_TRACE(k.sql);
    p.run(k.sql);
    p.index_all();
    EXPECT_EQ(p.search(k.gone), Rows{});
    EXPECT_EQ(p.search(k.found), Rows{e1});
    EXPECT_EQ(p.count("SELECT count(*) FROM mail_fts_text"), 1);
    p.expect_consistent();
  }
  // Queued again with nothing changed, the message is still found once.
  p.run("INSERT INTO search_dirty(row) SELECT row_id FROM entries");
  p.index_all();
  EXPECT_EQ(p.search("bodyword "), Rows{e1});
  p.expect_consistent();
}

TEST(SearchIndex, DeletedMessagesLeaveTheIndex) {
  struct Case {
    std::string_view name;
    std::function<void(Profile&)> remove;
  };
  const std::vector<Case> cases = {
      {"deleted row", [](Profile& p) { p.run("DELETE FROM entries WHERE id='acct:e1'"); }},
      {"removed by the provider",
       [](Profile& p) { p.take_in({Change::RemoveEntry{"acct:e1"}}); }},
      {"its conversation removed",
       [](Profile& p) { p.take_in({Change::RemoveConversation{"acct:c1"}}); }},
      {"deleted while queued",
       [](Profile& p) {
         p.run("UPDATE entries SET preview='changed' WHERE id='acct:e1'");
         p.run("DELETE FROM entries WHERE id='acct:e1'");
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    p.take_in({testing::conversation("acct:c1", "Hello", 1000),
               testing::conversation("acct:c2", "Other", 1000),
               Change::Entry{message("acct:e1", "Ann", "gone word")}, [] {
                 auto e = message("acct:e2", "Bob", "kept word");
                 e.conversation = "acct:c2";
                 return Change::Entry{e};
               }()});
    const auto e2 = p.row_of("acct:e2");
    ASSERT_EQ(p.search("word ").size(), 2u);
    k.remove(p);
    p.index_all();
    EXPECT_EQ(p.search("gone "), Rows{});
    EXPECT_EQ(p.search("from:ann"), Rows{});
    EXPECT_EQ(p.search("word "), Rows{e2});
    EXPECT_EQ(p.count("SELECT count(*) FROM mail_fts_text"), 1);
    EXPECT_TRUE(p.queued().empty());
    p.expect_consistent();
  }
}

TEST(SearchIndex, AnEarlierContentlessIndexIsMadeAnew) {
  Profile p;
  p.take_in({testing::conversation("acct:c1", "Hello", 1000),
             Change::Entry{message("acct:e1", "Ann", "stale word")}});
  // The form of earlier builds: contentless, no stored texts, and a row that
  // no longer matches its message.
  p.run(
      "DROP TABLE mail_fts;DROP TABLE mail_fts_text;"
      "CREATE VIRTUAL TABLE mail_fts USING fts5(sender,recipients,subject,body,content='',"
      "tokenize='unicode61 remove_diacritics 2',prefix='1 2 3');");
  ASSERT_TRUE(p.c.execute(
      "INSERT INTO mail_fts(rowid,sender,recipients,subject,body) VALUES(?1,'x','','','ghost')",
      p.row_of("acct:e1")));
  ASSERT_TRUE(p.s.schema_steps().init_search());
  EXPECT_EQ(p.queued(), Rows{p.row_of("acct:e1")});
  EXPECT_EQ(p.search("ghost "), Rows{});
  p.index_all();
  EXPECT_EQ(p.search("stale "), Rows{p.row_of("acct:e1")});
  p.expect_consistent();

  // Started again, the current index stays as it is.
  ASSERT_TRUE(p.s.schema_steps().init_search());
  EXPECT_TRUE(p.queued().empty());
  EXPECT_EQ(p.search("stale "), Rows{p.row_of("acct:e1")});
}

// The form that kept the index in step by triggers on its stored texts loses
// them, so that no write reaches the index twice; its words stay.
TEST(SearchIndex, AnIndexKeptByTriggersLosesThem) {
  Profile p;
  p.take_in({testing::conversation("acct:c1", "Hello", 1000),
             Change::Entry{message("acct:e1", "Ann", "first word")}});
  p.index_all();
  p.run(
      "CREATE TRIGGER mail_fts_text_d AFTER DELETE ON mail_fts_text BEGIN INSERT INTO "
      "mail_fts(mail_fts,rowid,sender,recipients,subject,body) "
      "VALUES('delete',old.row,old.sender,old.recipients,old.subject,old.body); END;");
  ASSERT_TRUE(p.s.schema_steps().init_search());
  EXPECT_EQ(p.count("SELECT count(*) FROM sqlite_master WHERE name='mail_fts_text_d'"), 0);
  EXPECT_TRUE(p.queued().empty());
  EXPECT_EQ(p.search("first "), Rows{p.row_of("acct:e1")});
  p.run("UPDATE entries SET preview='second word'");
  p.index_all();
  EXPECT_EQ(p.search("first "), Rows{});
  EXPECT_EQ(p.search("second "), Rows{p.row_of("acct:e1")});
  p.expect_consistent();
}

// A start on a current index writes nothing: the schema keeps its version, so
// no other connection has to read it again. A removal trigger of another
// form is made again.
TEST(SearchIndex, AStartOnACurrentIndexLeavesTheSchema) {
  Profile p;
  auto schema_version = [&p] { return *p.c.query_one<std::int64_t>("PRAGMA schema_version"); };
  const std::int64_t before = schema_version();
  ASSERT_TRUE(p.s.schema_steps().init_search());
  EXPECT_EQ(schema_version(), before);

  p.run(
      "DROP TRIGGER search_entry_d;"
      "CREATE TRIGGER search_entry_d AFTER DELETE ON entries BEGIN DELETE FROM search_dirty WHERE row=old.row_id; "
      "END;");
  p.take_in({testing::conversation("acct:c1", "Hello", 1000),
             Change::Entry{message("acct:e1", "Ann", "gone word")}});
  p.index_all();
  ASSERT_TRUE(p.s.schema_steps().init_search());
  EXPECT_GT(schema_version(), before);
  p.run("DELETE FROM entries WHERE id='acct:e1'");
  EXPECT_EQ(p.search("gone "), Rows{});
  EXPECT_EQ(p.count("SELECT count(*) FROM mail_fts_text"), 0);
  p.expect_consistent();
}

// ---- the store's search of a scope ----

using Hits = std::vector<search::Hit>;
using search::Rejected;
constexpr std::int64_t kIndexNow = 1765000000000;
constexpr std::int64_t kIndexDayMs = 86400000;

// Three conversations: c1 (Ann, budget, unread, in the inbox, with an
// attachment, newest), c2 (Bob, lunch, starred, archived), c3 (Cy, budget in
// the body only, in the inbox, oldest).
void three_conversations(Profile& p) {
  auto e1 = message("acct:e1", "Ann Lee", "budget draft");
  e1.date_ms = kIndexNow - kIndexDayMs;
  e1.parts.push_back(orvel_source::Part{"2", "application/pdf", std::nullopt, std::nullopt,
                                        std::string("Report-Q3.PDF"), 10, false, true});
  auto e2 = message("acct:e2", "Bob Stone", "lunch on friday");
  e2.conversation = "acct:c2";
  e2.date_ms = kIndexNow - 2 * kIndexDayMs;
  e2.boxes = {"acct:archive"};
  e2.unread = false;
  e2.starred = true;
  auto e3 = message("acct:e3", "Cy", "the budget, again");
  e3.conversation = "acct:c3";
  e3.date_ms = kIndexNow - 40 * kIndexDayMs;
  p.take_in({testing::conversation("acct:c1", "Budget review", kIndexNow - kIndexDayMs),
             testing::conversation("acct:c2", "Lunch", kIndexNow - 2 * kIndexDayMs),
             testing::conversation("acct:c3", "Misc", kIndexNow - 40 * kIndexDayMs),
             Change::Entry{e1}, Change::Entry{e2}, Change::Entry{e3}});
}

Hits hits(std::initializer_list<std::string_view> ids) {
  Hits out;
  for (auto id : ids) out.push_back(search::Hit{"acct", std::string(id)});
  return out;
}

TEST(SearchQuery, FiltersWordsAndScopes) {
  Profile p;
  three_conversations(p);
  struct Case {
    std::string_view text;
    std::string_view scope;
    Hits want;
    std::vector<Rejected> rejected;
  };
  const std::vector<Case> cases = {
      {"budget ", "@live", hits({"acct:c1", "acct:c3"}), {}},
      {"budget ", "acct:inbox", hits({"acct:c1", "acct:c3"}), {}},
      {"budget ", "acct:archive", {}, {}},
      {"lunch ", "@live", hits({"acct:c2"}), {}},
      {"from:bob", "@live", hits({"acct:c2"}), {}},
      {"is:starred", "@live", hits({"acct:c2"}), {}},
      {"is:read", "@live", hits({"acct:c2"}), {}},
      {"is:unread budget ", "@live", hits({"acct:c1", "acct:c3"}), {}},
      {"has:attachment", "@live", hits({"acct:c1"}), {}},
      {"filename:report", "@live", hits({"acct:c1"}), {}},
      {"filename:q4", "@live", {}, {}},
      {"in:archive", "@live", hits({"acct:c2"}), {}},
      {"in:Inbox", "@live", hits({"acct:c1", "acct:c3"}), {}},
      {"in:nowhere budget ", "@live", hits({"acct:c1", "acct:c3"}),
       {{"in:nowhere", "noSuchMailbox"}}},
      {"is:bogus lunch ", "@live", hits({"acct:c2"}), {{"is:bogus", "unknownIs"}}},
      {"newer_than:10d", "@live", hits({"acct:c1", "acct:c2"}), {}},
      {"older_than:10d", "@live", hits({"acct:c3"}), {}},
      {"after:2025-10-01 before:2025-11-01", "@live", hits({"acct:c3"}), {}},
      {"after:2025-12-04 before:2025-12-05", "@live", hits({"acct:c2"}), {}},
      {"budget OR lunch ", "@live", hits({"acct:c1", "acct:c2", "acct:c3"}), {}},
      {"nothing-like-it ", "@live", {}, {}},
      {"\"; DROP TABLE entries; --", "@live", {}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto parsed = search::parse(k.text, kIndexNow, 0);
    auto found = p.s.searcher().search_query(
        parsed, search::Request{.scope = k.scope, .offset = 0, .limit = 10, .now_ms = kIndexNow});
    ASSERT_TRUE(found) << found.error().message();
    Hits got = found->hits;
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
      return a.conversation < b.conversation;
    });
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(found->rejected, k.rejected);
    EXPECT_FALSE(found->ranked);
  }
  EXPECT_EQ(p.count("SELECT count(*) FROM entries"), 3);
}

TEST(SearchQuery, OrderPagesAndTotals) {
  Profile p;
  three_conversations(p);
  auto run = [&](std::string_view text, std::uint64_t offset, std::uint64_t limit) {
    auto found = p.s.searcher().search_query(search::parse(text, kIndexNow, 0),
                                  search::Request{.scope = "@live",
                                                  .offset = offset,
                                                  .limit = limit,
                                                  .now_ms = kIndexNow,
                                                  .with_total = true});
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : search::Found{};
  };
  // Without text, newest first.
  EXPECT_EQ(run("newer_than:1000d", 0, 10).hits,
            hits({"acct:c1", "acct:c2", "acct:c3"}));
  auto page = run("newer_than:1000d", 1, 1);
  EXPECT_EQ(page.hits, hits({"acct:c2"}));
  EXPECT_EQ(page.total, 3u);
  EXPECT_FALSE(page.more);
  // The subject and the sender weigh more than the body.
  EXPECT_EQ(run("budget ", 0, 10).hits, hits({"acct:c1", "acct:c3"}));
  EXPECT_EQ(run("budget ", 5, 10).hits, Hits{});
  EXPECT_EQ(run("budget ", 5, 10).total, 2u);
}

TEST(SearchQuery, AllKeepsAThousand) {
  Profile p;
  p.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1001) "
      "INSERT INTO conversations SELECT 'acct','c'||i,'Topic '||i,i,'People',0 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1001) "
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
      "SELECT 'acct','e'||i,'c'||i,'Ann','ann@x',i,'common word',0,0 FROM n;"
      "INSERT INTO memberships SELECT 'acct',id,'acct:inbox' FROM entries;");
  ASSERT_TRUE(p.s.read_model().refresh_projection());
  p.index_all();
  const auto parsed = search::parse("common ", kIndexNow, 0);
  auto all = p.s.searcher().search_all(parsed, "@live", kIndexNow);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->hits.size(), 1000u);
  EXPECT_TRUE(all->more);
  EXPECT_EQ(all->total, 1000u);
  EXPECT_EQ(all->hits.front().conversation, "c1001") << "the newest of equal scores first";

  auto fewer = p.s.searcher().search_all(search::parse("topic 7 ", kIndexNow, 0), "@live", kIndexNow);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->hits, (Hits{{"acct", "c7"}}));
  EXPECT_FALSE(fewer->more);
}

TEST(SearchQuery, OwnAddressesAndWaitingConversations) {
  // The inbox lists hold the last 30 days before the engine's clock.
  orvel_core::time::NOW.store(kIndexNow);
  struct Unpin {
    ~Unpin() { orvel_core::time::NOW.store(orvel_core::time::UNPINNED); }
  } unpin;
  Profile p;
  three_conversations(p);
  p.run(
      "UPDATE collections SET role='inbox' WHERE id='acct:inbox';"
      "UPDATE accounts SET endpoint=' Me@Example.COM ';"
      "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('acct','h',993,'tls','ME@example.com',NULL,'cred',0,'');"
      "INSERT INTO accounts VALUES('b','B','imap','B','',0,'folders',1);"
      "INSERT INTO imap_accounts(a,host,port,tls,username,test_ca,credential,fixture_file,server_caps) VALUES('b','h',993,'tls','plainuser',NULL,'cred-b',0,'');");
  auto own = p.s.searcher().every_own_address();
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, (std::set<std::string, std::less<>>{"", "me@example.com"}));

  // The person answered in c2 last.
  auto reply = message("acct:e4", "Me", "sure, noon");
  reply.conversation = "acct:c2";
  reply.author = {"Me", std::string("me@EXAMPLE.com")};
  reply.date_ms = kIndexNow - kIndexDayMs / 2;
  reply.boxes = {"acct:archive"};
  // Ann's newest message in c1 asks the person something; c3's question is
  // too old to wait on a reply.
  auto ask = message("acct:e5", "Ann Lee", "Can you check these numbers?");
  ask.date_ms = kIndexNow - kIndexDayMs + 3600000;
  ask.to = {{"Me", std::string("me@example.com")}};
  auto old_ask = message("acct:e6", "Cy", "Can you check these numbers?");
  old_ask.conversation = "acct:c3";
  old_ask.date_ms = kIndexNow - 40 * kIndexDayMs + 3600000;
  old_ask.to = ask.to;
  p.take_in({Change::Entry{reply}, Change::Entry{ask}, Change::Entry{old_ask}});

  auto waiting = p.s.knowledge().waiting(true, kIndexNow);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_EQ(*waiting, (std::vector<std::tuple<std::string, std::string, std::int64_t>>{
                          {"acct", "acct:c2", kIndexNow - kIndexDayMs / 2}}));
  struct Case {
    std::string_view text;
    Hits want;
  };
  const std::vector<Case> cases = {
      {"is:waiting", hits({"acct:c2"})},
      {"is:unanswered", hits({"acct:c1"})},
      {"is:unanswered budget ", hits({"acct:c1"})},
      {"is:waiting budget ", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto found = p.s.searcher().search_query(search::parse(k.text, kIndexNow, 0),
                                  search::Request{.scope = "@live", .limit = 10, .now_ms = kIndexNow});
    ASSERT_TRUE(found) << found.error().message();
    Hits got = found->hits;
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
      return a.conversation < b.conversation;
    });
    EXPECT_EQ(got, k.want);
  }
}

// Words in 5000 messages or more are listed newest first through the scope.
TEST(SearchQuery, CommonWordsAreListedNewestFirst) {
  Profile p;
  p.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5001) "
      "INSERT INTO conversations SELECT 'acct','c'||i,'Topic '||i,i,'People',0 FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5001) "
      "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
      "SELECT 'acct','e'||i,'c'||i,'Ann','ann@x',i,"
      "CASE WHEN i%1000=7 THEN 'common rare' ELSE 'common' END,0,i=4017 FROM n;"
      "INSERT INTO memberships SELECT 'acct',id,'acct:inbox' FROM entries;");
  ASSERT_TRUE(p.s.read_model().refresh_projection());
  p.index_all();
  struct Case {
    std::string_view text;
    std::string_view scope;
    Hits first;  // the first three hits
    std::uint64_t total;
    bool more;
  };
  const std::vector<Case> cases = {
      {"common ", "@live", {{"acct", "c5001"}, {"acct", "c5000"}, {"acct", "c4999"}}, 1000, true},
      {"comm", "@live", {{"acct", "c5001"}, {"acct", "c5000"}, {"acct", "c4999"}}, 1000, true},
      {"common is:starred", "@live", {{"acct", "c4017"}}, 1, false},
      {"common before:1970-01-02 newer_than:0d", "@live", {}, 0, false},
      {"common ", "acct:archive", {}, 0, false},
      {"rare ", "@live", {{"acct", "c4007"}, {"acct", "c3007"}, {"acct", "c2007"}}, 5, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto found = p.s.searcher().search_query(search::parse(k.text, kIndexNow, 0),
                                  search::Request{.scope = k.scope,
                                                  .limit = 3,
                                                  .now_ms = kIndexNow,
                                                  .with_total = true});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->hits, k.first);
    EXPECT_EQ(found->total, k.total);
    EXPECT_EQ(found->more, k.more);
  }
}

}  // namespace search_index_test
}  // namespace orvel_store
