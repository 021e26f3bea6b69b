#include "orvel_store/upkeep/owner_upkeep.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace owner_upkeep_test {

namespace os = owner_services;
using os::GoogleBudget;

// A profile as the engine's start leaves it, with the accounts "a" (IMAP)
// and "g" (Google, with its Google row) and the conversation a:t of "a".
struct Profile : testing::StartedProfile {
  Profile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('a','Account','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO accounts VALUES('g','Account','google','Me',NULL,0,'labels',1);"
            "INSERT INTO google_accounts(a,config_path,credential) VALUES('g','/cfg','cred-g');"
            "INSERT INTO conversations VALUES('a','a:t','Quarterly numbers',1,'People',0);") {}

  // A message of a:t with row id `row`.
  void message(std::int64_t row, std::string_view author, std::string_view endpoint,
               std::string_view preview) {
    auto r = c.execute(
        "INSERT INTO entries(row_id,a,id,conversation,author,endpoint,date_ms,preview,unread,"
        "starred) VALUES(?1,'a','a:'||?1,'a:t',?2,?3,1,?4,0,0)",
        row, author, endpoint, preview);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Empties the queue and queues exactly `rows`.
  void queue(const std::vector<std::int64_t>& rows) {
    run("DELETE FROM search_dirty");
    for (auto row : rows) ASSERT_TRUE(c.execute("INSERT INTO search_dirty(row) VALUES(?1)", row));
  }
  std::vector<std::int64_t> queued() {
    std::vector<std::int64_t> rows;
    auto st = c.prepare("SELECT row FROM search_dirty ORDER BY row");
    EXPECT_TRUE(st);
    while (st && *st->step()) rows.push_back(*st->column<std::int64_t>(0));
    return rows;
  }
  // The index rows that match the full-text expression `expr`, ascending.
  std::vector<std::int64_t> matches(std::string_view expr) {
    return testing::fts_matches(c, expr);
  }
};

using Rows = std::vector<std::int64_t>;

// ---- unreadable messages ----

TEST(OwnerUpkeepNextProblemDue, EarliestRetryTime) {
  struct Case {
    std::string_view name;
    std::vector<std::optional<std::int64_t>> next;  // one problem row each
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"no problems", {}, std::nullopt},
      {"none waits for a retry", {std::nullopt, std::nullopt}, std::nullopt},
      {"earliest of the retries", {50, std::nullopt, 20, 90}, 20},
      {"a time before the epoch", {-5, 7}, -5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    for (std::size_t i = 0; i < k.next.size(); ++i) {
      const auto row = static_cast<std::int64_t>(i + 1);
      p.message(row, "Ann", "ann@x", "");
      ASSERT_TRUE(p.c.execute(
          "INSERT INTO entry_problem(a,entry,reason,next_ms) VALUES('a','a:'||?1,'unreadable',?2)",
          row, k.next[i]));
    }
    auto due = p.s.owner_upkeep().next_problem_due();
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(*due, k.expected);
  }
}

// ---- the full-text index ----

TEST(OwnerUpkeepSearchBacklog, CountsTheQueue) {
  struct Case {
    std::string_view name;
    std::function<void(Profile&)> arrange;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"empty queue", [](Profile& p) { p.queue({}); }, 0},
      {"three waiting",
       [](Profile& p) {
         p.queue({1, 5, 9});
       },
       3},
      {"no queue table", [](Profile& p) { p.run("DROP TABLE search_dirty"); }, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    k.arrange(p);
    auto n = p.s.searcher().search_backlog();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, k.expected);
  }
}

TEST(OwnerUpkeepIndexText, TokenizesLikeTheQuerySide) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain text unchanged", "Hello, wörld", "Hello, wörld"},
      {"control character", std::string("a\x07") + "b", "a b"},
      {"C1 control", "a\xC2\x85z", "a z"},
      {"tab and newline", "a\tb\nc", "a b c"},
      {"delete character", "a\x7F" "b", "a b"},
      {"runs of text around the rest", "Dear Ann,\r\n\xE2\x98\x80 sunny 東 ok\x01",
       "Dear Ann,   u2600  sunny  東  ok "},
      {"each CJK character alone", "東京", " 東  京 "},
      {"hangul", "한", " 한 "},
      {"pictograph as hex", "ok 👍", "ok  u1f44d "},
      {"miscellaneous symbol", "☀", " u2600 "},
      {"just outside the symbol range", "\xE2\x9F\x80", "\xE2\x9F\x80"},
      {"bytes that are not UTF-8",
       "a\xFF"
       "b",
       "a\xFF"
       "b"},
      {"empty", "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(os::index_text(k.input), k.expected);
  }
}

TEST(OwnerUpkeepIndexDirty, IndexesTheFourColumns) {
  Profile p;
  p.message(1, "Ann Lee", "ann@example.com", "preview one");
  p.message(2, "Bob", "bob@example.com", "preview only here");
  p.message(3, "Cy", "", "preview three");
  p.run(
      "INSERT INTO recipients VALUES('a','a:1','to',0,'Dora','dora@example.com'),"
      "('a','a:1','cc',0,'Eve',NULL);"
      // Plain text wins over the HTML rendering; an attachment is no body.
      "INSERT INTO parts VALUES('a','a:1','1','text/html',NULL,1,0,NULL,'htmlword'),"
      "('a','a:1','2','text/plain',NULL,1,0,NULL,'plainword'),"
      "('a','a:1','3','text/plain','notes.txt',1,0,NULL,'attachedword');"
      // A part not yet fetched gives no text, so the preview stands in.
      "INSERT INTO parts VALUES('a','a:2','1','text/plain',NULL,1,0,NULL,NULL);"
      "INSERT INTO parts VALUES('a','a:3','1','text/html',NULL,1,0,NULL,'東京 👍');"
      "INSERT INTO compose_headers(a,entry,mid,refs,reply_to,subject) "
      "VALUES('a','a:3','m@x','','','Own subject');");
  p.queue({1, 2, 3});
  auto left = p.s.searcher().index_dirty(10);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, 0u);
  EXPECT_TRUE(p.queued().empty());

  struct Case {
    std::string_view expr;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"{sender} : ann", {1}},
      {"{sender} : \"example com\"", {1, 2}},
      {"{sender} : cy", {3}},
      {"{recipients} : dora", {1}},
      {"{recipients} : eve", {1}},
      {"{recipients} : ann", {}},
      {"{subject} : quarterly", {1, 2}},  // the conversation's title
      {"{subject} : own", {3}},           // the message's own subject first
      {"{body} : plainword", {1}},
      {"{body} : htmlword", {}},
      {"{body} : attachedword", {}},
      {"{body} : \"preview only\"", {2}},
      {"{body} : three", {}},  // its readable text, not its preview
      {"{body} : 京", {3}},
      {"{body} : u1f44d", {3}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.expr);
    EXPECT_EQ(p.matches(k.expr), k.expected);
  }
}

TEST(OwnerUpkeepIndexDirty, HighestRowsFirstUpToTheLimit) {
  struct Case {
    std::string_view name;
    std::uint32_t limit;
    std::uint64_t left;
    Rows still_queued;
    Rows indexed;
  };
  const std::vector<Case> cases = {
      {"limit below the queue", 2, 1, {1}, {2, 3}},
      {"limit above the queue", 50, 0, {}, {1, 2, 3}},
      {"limit zero", 0, 3, {1, 2, 3}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    for (std::int64_t row : {1, 2, 3}) p.message(row, "Ann", "ann@x", "");
    p.queue({1, 2, 3});
    auto left = p.s.searcher().index_dirty(k.limit);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left, k.left);
    EXPECT_EQ(p.queued(), k.still_queued);
    EXPECT_EQ(p.matches("ann"), k.indexed);
  }
}

// Message 1 with a readable text whose 65536th character ends the word
// "inside", followed by " outside". Two-byte characters, so that a cut by
// bytes would show.
void long_body(Profile& p) {
  p.message(1, "Ann", "ann@x", "");
  std::string body;
  for (int i = 0; i < 65529; ++i) body += (i % 10 == 9) ? " " : "é";
  body += " inside outside";
  ASSERT_TRUE(
      p.c.execute("INSERT INTO parts VALUES('a','a:1','1','text/plain',NULL,1,0,NULL,?1)", body));
  p.queue({1});
}

TEST(OwnerUpkeepIndexDirty, EdgesOfTheQueue) {
  struct Case {
    std::string_view name;
    std::function<void(Profile&)> arrange;
    std::string_view expr;  // what the index answers afterwards
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"a deleted message only leaves the queue",
       [](Profile& p) {
         p.message(1, "Ann", "ann@x", "");
         p.queue({1, 7});
       },
       "ann",
       {1}},
      {"a message deleted after queueing",
       [](Profile& p) {
         p.message(4, "Ann", "ann@x", "");
         p.queue({4});
         p.run("DELETE FROM entries WHERE row_id=4");
       },
       "ann",
       {}},
      {"the body keeps its first 65536 characters",
       [](Profile& p) { long_body(p); },
       "{body} : inside",
       {1}},
      {"the body stops after 65536 characters",
       [](Profile& p) { long_body(p); },
       "{body} : outside",
       {}},
      {"a changed message is found by its new text",
       [](Profile& p) {
         p.message(1, "Ann", "ann@x", "first");
         p.queue({1});
         ASSERT_TRUE(p.s.searcher().index_dirty(10));
         p.run("UPDATE entries SET preview='second' WHERE row_id=1");
         p.queue({1});
       },
       "{body} : second",
       {1}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    k.arrange(p);
    auto left = p.s.searcher().index_dirty(10);
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left, 0u);
    EXPECT_TRUE(p.queued().empty());
    EXPECT_EQ(p.matches(k.expr), k.expected);
  }
}

TEST(OwnerUpkeepIndexDirty, WithoutTheQueueTableDoesNothing) {
  Profile p;
  p.message(1, "Ann", "ann@x", "");
  p.run("DROP TABLE search_dirty");
  auto left = p.s.searcher().index_dirty(10);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, 0u);
  EXPECT_TRUE(p.matches("ann").empty());
}

TEST(OwnerUpkeepIndexSome, OneBatchPerCall) {
  Profile p;
  p.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
      "INSERT INTO entries(row_id,a,id,conversation,author,endpoint,date_ms,preview,unread,"
      "starred) SELECT i,'a','a:'||i,'a:t','Ann','ann@x',1,'',0,0 FROM n");
  p.queue({});
  p.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
      "INSERT INTO search_dirty(row) SELECT i FROM n");
  ASSERT_TRUE(p.s.searcher().index_some());
  EXPECT_EQ(p.count("SELECT count(*) FROM search_dirty"), 50);
  EXPECT_EQ(p.count("SELECT max(row) FROM search_dirty"), 50);
  EXPECT_EQ(p.matches("ann").size(), 200u);
  ASSERT_TRUE(p.s.searcher().index_some());
  EXPECT_EQ(p.count("SELECT count(*) FROM search_dirty"), 0);
  EXPECT_EQ(p.matches("ann").size(), 250u);
  auto backlog = p.s.searcher().search_backlog();
  ASSERT_TRUE(backlog);
  EXPECT_EQ(*backlog, 0);
}

TEST(OwnerUpkeepIndexSome, AFailureRollsTheBatchBack) {
  Profile p;
  for (std::int64_t row : {1, 2, 3}) p.message(row, "Ann", "ann@x", "");
  p.queue({1, 2, 3});
  // Rows 3 and 2 go first; the last one of the batch fails.
  p.run(
      "CREATE TRIGGER stuck BEFORE DELETE ON search_dirty WHEN old.row=1 "
      "BEGIN SELECT RAISE(ABORT,'stuck'); END");
  auto r = p.s.searcher().index_some();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(r.error().v)) << r.error().message();
  EXPECT_EQ(p.queued(), (Rows{1, 2, 3}));
  EXPECT_TRUE(p.matches("ann").empty());
  EXPECT_TRUE(sqlite3_get_autocommit(p.c.get()));

  p.run("DROP TRIGGER stuck");
  ASSERT_TRUE(p.s.searcher().index_some());
  EXPECT_TRUE(p.queued().empty());
  EXPECT_EQ(p.matches("ann"), (Rows{1, 2, 3}));
}

// One call takes `limit` rows, highest first, and answers what still waits;
// the index it leaves holds the same words as index_some's small batches.
TEST(OwnerUpkeepIndexBatch, TakesTheLimitAndMatchesSmallBatches) {
  struct Case {
    std::uint32_t limit;
    std::vector<std::uint64_t> left;  // after each call, until the queue is empty
  };
  const std::vector<Case> cases = {{5000, {0}}, {250, {0}}, {100, {150, 50, 0}}, {249, {1, 0}}};
  const auto fill = [](Profile& p) {
    p.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
        "INSERT INTO entries(row_id,a,id,conversation,author,endpoint,date_ms,preview,unread,"
        "starred) SELECT i,'a','a:'||i,'a:t','Ann '||(i%7),'ann'||(i%13)||'@x',1,"
        "'word'||(i%11)||' other'||(i%5),0,0 FROM n");
    p.queue({});
    p.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
        "INSERT INTO search_dirty(row) SELECT i FROM n");
  };
  const auto words = [](Profile& p) {
    std::vector<std::string> out;
    p.run("CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING fts5vocab(main,mail_fts,instance)");
    auto st = p.c.prepare(
        "SELECT term||' '||doc||' '||col||' '||offset FROM temp.words ORDER BY term,doc,col,offset");
    EXPECT_TRUE(st);
    while (st && *st->step()) out.push_back(*st->column<std::string>(0));
    return out;
  };
  Profile small;
  fill(small);
  while (small.count("SELECT count(*) FROM search_dirty") > 0)
    ASSERT_TRUE(small.s.searcher().index_some());
  const auto want = words(small);
  ASSERT_FALSE(want.empty());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.limit);
    Profile p;
    fill(p);
    std::vector<std::uint64_t> left;
    for (;;) {
      auto r = p.s.searcher().index_batch(k.limit);
      ASSERT_TRUE(r) << r.error().message();
      left.push_back(*r);
      if (*r == 0) break;
    }
    EXPECT_EQ(left, k.left);
    EXPECT_TRUE(p.queued().empty());
    EXPECT_EQ(words(p), want);
    EXPECT_EQ(p.count("SELECT count(*) FROM mail_fts_text"), 250);
  }
}

// ---- the Gmail request budget ----

TEST(OwnerUpkeepGoogleBudget, ReleaseThenClaim) {
  struct Case {
    std::string_view name;
    std::function<void(Profile&)> arrange;
    GoogleBudget first;   // the first claim
    GoogleBudget second;  // a claim before any release
  };
  const GoogleBudget reset{std::nullopt, 100, std::nullopt};
  const std::vector<Case> cases = {
      {"nothing saved", [](Profile&) {}, GoogleBudget{0, 0, 0}, reset},
      {"a saved budget",
       [](Profile& p) { ASSERT_TRUE(p.s.owner_upkeep().release_google_budget("g", 1700, 42, 1900)); },
       GoogleBudget{1700, 42, 1900}, reset},
      {"a second release replaces the first",
       [](Profile& p) {
         ASSERT_TRUE(p.s.owner_upkeep().release_google_budget("g", 1700, 42, 1900));
         ASSERT_TRUE(p.s.owner_upkeep().release_google_budget("g", 5, 0, 6));
       },
       GoogleBudget{5, 0, 6}, reset},
      {"a level of 100 and the largest times",
       [](Profile& p) {
         constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
         ASSERT_TRUE(p.s.owner_upkeep().release_google_budget("g", kMax, 100, kMax));
       },
       GoogleBudget{static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 100,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
       reset},
      {"saturated times are kept as the latest stored time",
       [](Profile& p) {
         constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
         ASSERT_TRUE(p.s.owner_upkeep().release_google_budget("g", kAll, 7, kAll));
       },
       GoogleBudget{static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 7,
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
       reset},
      {"times the client left empty",
       [](Profile& p) { p.run("INSERT INTO google_budget VALUES('g',NULL,30,NULL)"); },
       GoogleBudget{std::nullopt, 30, std::nullopt}, reset},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    k.arrange(p);
    auto first = p.s.owner_upkeep().claim_google_budget("g");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, k.first) << orvel_core::json::debug_text(*first);
    EXPECT_EQ(p.count("SELECT count(*) FROM google_budget WHERE a='g' AND until_ms IS NULL AND "
                      "units=100 AND full_ms IS NULL"),
              1);
    auto second = p.s.owner_upkeep().claim_google_budget("g");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, k.second) << orvel_core::json::debug_text(*second);
  }
}

TEST(OwnerUpkeepGoogleBudget, RefusedWrites) {
  struct Case {
    std::string_view name;
    std::function<Result<void>(Store&)> act;
  };
  const std::vector<Case> cases = {
      {"level above 100", [](Store& s) { return s.owner_upkeep().release_google_budget("g", 1, 101, 1); }},
      {"release for an account that is not Google's",
       [](Store& s) { return s.owner_upkeep().release_google_budget("a", 1, 10, 1); }},
      {"claim for an account that is not Google's",
       [](Store& s) -> Result<void> {
         ORVEL_TRY(s.owner_upkeep().claim_google_budget("a"));
         return {};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Profile p;
    ASSERT_TRUE(p.s.owner_upkeep().release_google_budget("g", 7, 50, 8));
    auto r = k.act(p.s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Error::Sql>(r.error().v)) << r.error().message();
    // What was saved before stays.
    EXPECT_EQ(p.count("SELECT count(*) FROM google_budget"), 1);
    EXPECT_EQ(p.count("SELECT units FROM google_budget WHERE a='g'"), 50);
  }
}

TEST(OwnerUpkeepGoogleBudget, ANegativeStoredTimeFailsTheClaimAndKeepsTheRow) {
  Profile p;
  p.run("INSERT INTO google_budget VALUES('g',-1,30,5)");
  auto r = p.s.owner_upkeep().claim_google_budget("g");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<Error::Sql>(r.error().v)) << r.error().message();
  EXPECT_EQ(p.count("SELECT until_ms FROM google_budget WHERE a='g'"), -1);
  EXPECT_EQ(p.count("SELECT units FROM google_budget WHERE a='g'"), 30);
  EXPECT_TRUE(sqlite3_get_autocommit(p.c.get()));
}

// ---- the send queue ----

std::int64_t submission(Profile& p, std::string_view account, std::string_view state,
                        std::int64_t due, std::string_view filing = "none") {
  auto r = p.c.execute(
      "INSERT INTO submission(a,state,due,mid,draft,raw,envelope,sender,name,reply,filing) "
      "VALUES(?1,?2,?3,'<'||(SELECT coalesce(max(id),0)+1 FROM submission)||'@x>','{}',x'','[]',"
      "'me@x','Me',0,?4)",
      account, state, due, filing);
  EXPECT_TRUE(r) << r.error().message();
  return sqlite3_last_insert_rowid(p.c.get());
}

std::string state_of(Profile& p, std::int64_t id) {
  auto v = p.c.query_one<std::string>(
      "SELECT state||' due '||due||' filing '||filing FROM "
      "submission WHERE id=?1",
      id);
  return v ? *v : v.error().message();
}

TEST(OwnerUpkeepRequeueSend, OnlyHandedOverSendsGoBackToTheHold) {
  struct Case {
    std::string_view state;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"submitting", "held due 500 filing none"},    {"uncertain", "held due 500 filing none"},
      {"unconfirmed", "held due 500 filing none"},   {"held", "held due 10 filing none"},
      {"scheduled", "scheduled due 10 filing none"}, {"relayed", "relayed due 10 filing none"},
      {"accepted", "accepted due 10 filing none"},   {"canceled", "canceled due 10 filing none"},
      {"rejected", "rejected due 10 filing none"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    Profile p;
    const auto id = submission(p, "a", k.state, 10);
    auto r = p.s.owner_upkeep().requeue_send(id, 500);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(state_of(p, id), k.expected);
  }
}

TEST(OwnerUpkeepRequeueSend, NoSuchSubmissionIsNoError) {
  Profile p;
  const auto id = submission(p, "a", "submitting", 10);
  auto r = p.s.owner_upkeep().requeue_send(id + 1, 500);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(state_of(p, id), "submitting due 10 filing none");
}

TEST(OwnerUpkeepInterruptSubmission, SubmittingAndFilingBecomeUncertain) {
  struct Case {
    std::string_view account;
    std::string_view state;
    std::string_view filing;
    std::string expected;
    bool handed = true;  // its message was about to leave
  };
  const std::vector<Case> cases = {
      {"a", "submitting", "none", "uncertain due 1 filing none"},
      {"a", "accepted", "filing", "accepted due 1 filing uncertain"},
      {"a", "submitting", "filing", "uncertain due 1 filing uncertain"},
      {"a", "held", "pending", "held due 1 filing pending"},
      {"a", "unconfirmed", "deciding", "unconfirmed due 1 filing deciding"},
      {"g", "submitting", "filing", "submitting due 1 filing filing"},  // another account
      // Interrupted before its message left: sent again.
      {"a", "submitting", "none", "held due 1 filing none", false},
      {"g", "submitting", "none", "submitting due 1 filing none", false},
  };
  Profile p;
  std::vector<std::int64_t> ids;
  for (const auto& k : cases) {
    ids.push_back(submission(p, k.account, k.state, 1, k.filing));
    if (k.handed) p.run("UPDATE submission SET handed=1 WHERE id=" + std::to_string(ids.back()));
  }
  ASSERT_TRUE(p.s.owner_upkeep().interrupt_submission("a"));
  ASSERT_TRUE(p.s.owner_upkeep().interrupt_submission("nobody"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expected);
    EXPECT_EQ(state_of(p, ids[i]), cases[i].expected);
  }
}

// ---- idle compaction ----

TEST(OwnerUpkeepCompaction, OnlyALargeShrinkIsWorthIt) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::string_view name;
    FreeSpace space;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"1 GB with 100 MB free", {100 * MiB, 1024 * MiB}, false},
      {"300 MB with 100 MB free", {100 * MiB, 300 * MiB}, true},
      {"60 MB free of 61 MB", {60 * MiB, 61 * MiB}, false},
      {"exactly 64 MiB and a fifth", {64 * MiB, 320 * MiB}, true},
      {"a fifth missed by one byte", {64 * MiB, 320 * MiB + 1}, false},
      {"one byte under 64 MiB", {64 * MiB - 1, 64 * MiB}, false},
      {"empty database", {0, 0}, false},
      {"free space too large to multiply",
       {std::numeric_limits<std::uint64_t>::max() / 4, std::numeric_limits<std::uint64_t>::max()},
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(os::compaction_worthwhile(k.space), k.expected);
  }
}

}  // namespace owner_upkeep_test
}  // namespace orvel_store
