// The order of a scored search, made in code from the scored messages, is the
// order SQLite gives the same grouping: best bm25 over a year of age, then
// newest, then account and conversation as bytes; with its pages and totals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/testing.hpp"

namespace orvel_store {
namespace {

using OrderHits = std::vector<search::Hit>;

constexpr std::int64_t kOrderNow = 1765000000000;

// The scope's listing newest first, each conversation kept when one of its
// messages that meet `messages` (conditions on `e`) matches `expr`, each
// message looked up in the index.
OrderHits listing(Connection& c, const std::string& expr, const std::string& messages) {
  auto rows = c.query_rows<std::string, std::string>(
      "SELECT s.a,s.id FROM scope_slot s WHERE s.scope='@live' AND EXISTS(SELECT 1 FROM "
      "entries e WHERE e.a=s.a AND e.conversation=s.id AND (" +
          messages +
          ") AND EXISTS(SELECT 1 FROM mail_fts WHERE mail_fts MATCH ?1 AND rowid=e.row_id)) "
          "ORDER BY s.date DESC,s.a,s.id",
      expr);
  EXPECT_TRUE(rows) << rows.error().message();
  OrderHits out;
  if (rows) {
    for (auto& [a, conversation] : *rows) out.push_back(search::Hit{a, conversation});
  }
  return out;
}

// The index rows `expr` matches.
std::int64_t matched_rows(Connection& c, const std::string& expr) {
  auto matched = c.query_one<std::int64_t>("SELECT count(*) FROM mail_fts WHERE mail_fts MATCH ?1", expr);
  EXPECT_TRUE(matched) << matched.error().message();
  return matched ? *matched : 0;
}

// Conversations of two accounts ("acc" sorts before "acct") whose messages
// share texts and dates, so that many scores and dates are equal; one message
// is dated so far back that its age overflows, some in the future; some
// conversations are only in the trash, outside "@live".
struct OrderProfile : testing::StartedProfile {
  OrderProfile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Me',NULL,0,'folders',1),"
            "('acc','Other','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:inbox','inbox','Inbox'),"
            "('acct','acct:trash','trash','Trash'),('acc','acc:inbox','inbox','Inbox');") {
    auto r = s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
        "INSERT INTO conversations SELECT CASE WHEN i%4=0 THEN 'acc' ELSE 'acct' END,'c'||i,"
        "CASE WHEN i%5=0 THEN 'Alpha report' ELSE 'Week '||(i%7) END,0,'People',0 FROM n;"
        "WITH RECURSIVE n(j) AS (SELECT 1 UNION ALL SELECT j+1 FROM n WHERE j<700) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT CASE WHEN (j%300+1)%4=0 THEN 'acc' ELSE 'acct' END,'e'||j,'c'||(j%300+1),"
        "'Ann '||(j%3),'ann'||(j%3)||'@x.test'," +
        std::to_string(kOrderNow) +
        "-(j%40)*86400000,CASE j%6 WHEN 0 THEN 'alpha beta' WHEN 1 THEN 'alpha alpha gamma' "
        "WHEN 2 THEN 'gamma' ELSE 'alpha and a longer text about the week' END,0,0 FROM n;"
        "UPDATE entries SET date_ms=-9223372036854775000 WHERE id='e11';"
        // Messages of the future have no age: their conversations tie on
        // the score alone and are told apart by date.
        "UPDATE entries SET date_ms=" +
        std::to_string(kOrderNow + 86400000) +
        "+CAST(substr(id,2) AS INTEGER)*1000,preview='delta' WHERE CAST(substr(id,2) AS "
        "INTEGER)%50=7;"
        // A sender of few messages, whose address's domain is in all of them.
        "UPDATE entries SET author='Bea Rare',endpoint='bea.rare@x.test' WHERE CAST(substr(id,2) AS "
        "INTEGER)%97=5;"
        "UPDATE conversations SET last_ms=(SELECT max(date_ms) FROM entries e WHERE "
        "e.a=conversations.a AND e.conversation=conversations.id);"
        "INSERT INTO memberships SELECT a,id,CASE WHEN a='acc' THEN 'acc:inbox' WHEN "
        "conversation IN ('c3','c10','c21') THEN 'acct:trash' ELSE 'acct:inbox' END FROM entries;");
    auto p = s.read_model().refresh_projection();
    EXPECT_TRUE(p) << p.error().message();
    for (;;) {
      auto left = s.searcher().index_dirty(1000);
      EXPECT_TRUE(left) << left.error().message();
      if (!left || *left == 0) break;
    }
  }

  // SQLite's own grouping and order of the same scored messages, of the
  // messages that meet `messages` (conditions on `e`).
  OrderHits reference(const std::string& expr, const std::string& messages = "1") {
    auto rows = c.query_rows<std::string, std::string>(
        "WITH m AS MATERIALIZED(SELECT rowid AS row,bm25(mail_fts,40,8,30,1) AS r FROM mail_fts "
        "WHERE mail_fts MATCH ?1) SELECT e.a,e.conversation FROM m JOIN entries e ON "
        "e.row_id=m.row WHERE (" + messages + ") AND EXISTS(SELECT 1 FROM scope_slot s WHERE s.scope='@live' AND "
        "s.a=e.a AND s.id=e.conversation) GROUP BY e.a,e.conversation ORDER BY "
        "min(m.r)/(1.0+max(0,?2-max(e.date_ms))/31536000000.0),max(e.date_ms) DESC,e.a,"
        "e.conversation",
        expr, kOrderNow);
    EXPECT_TRUE(rows) << rows.error().message();
    OrderHits out;
    if (rows) {
      for (auto& [a, conversation] : *rows) out.push_back(search::Hit{a, conversation});
    }
    return out;
  }
};

TEST(SearchOrder, ScoredHitsKeepSqlitesOrderPagesAndTotals) {
  OrderProfile p;
  struct Case {
    std::string text;
    std::uint64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"alpha ", 0, 1001},        {"alpha ", 37, 50},  {"gamma ", 0, 1001},
      {"alpha OR gamma ", 0, 1001}, {"alpha OR gamma ", 250, 100}, {"beta ", 0, 5},
      {"report ", 0, 1001},       {"alpha ", 5000, 10}, {"delta ", 0, 1001},
      // prefixes of one term each, scored as the term itself
      {"alph", 0, 1001},          {"repo", 0, 1001},   {"from:ann1@x.test", 0, 1001},
      {"week gamm", 0, 1001},
      // a sender of few messages, whole and with a prefix of each length
      {"from:bea.rare@x.test", 0, 1001}, {"from:bea.rare@x.test", 2, 3},
      {"from:bea.rare@x.tes", 0, 1001},  {"from:bea.rare@x.t", 0, 1001},
      {"from:bea.rare@x", 0, 1001},      {"from:bea.rare@x.test alpha", 0, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.offset));
    const auto parsed = search::parse(c.text, kOrderNow, 0);
    const auto expr = search::match_expr(parsed);
    ASSERT_TRUE(expr);
    const OrderHits all = p.reference(*expr);
    ASSERT_FALSE(all.empty());
    auto found = p.s.searcher().search_query(parsed, search::Request{.scope = "@live",
                                                          .offset = c.offset,
                                                          .limit = c.limit,
                                                          .now_ms = kOrderNow,
                                                          .with_total = true});
    ASSERT_TRUE(found) << found.error().message();
    const std::size_t from = std::min<std::size_t>(c.offset, all.size());
    const std::size_t to = std::min<std::size_t>(from + c.limit, all.size());
    EXPECT_EQ(found->hits, OrderHits(all.begin() + static_cast<std::ptrdiff_t>(from),
                                all.begin() + static_cast<std::ptrdiff_t>(to)));
    EXPECT_EQ(found->total, std::min<std::uint64_t>(all.size(), 1000));
    EXPECT_EQ(found->more, all.size() > 1000);
  }
}

// With a date range, the scored search keeps SQLite's order of the scored
// messages in the range, whether the range is read from the date index
// first (a range of few messages beside the matches) or not.
TEST(SearchOrder, ScoredHitsInADateRangeKeepSqlitesOrderPagesAndTotals) {
  OrderProfile p;
  struct Case {
    std::string text;
    std::string messages;
    std::uint64_t offset, limit;
  };
  // kOrderNow is 2025-12-06 05:46:40 UTC.
  const std::string day = "e.date_ms>=1764892800000 AND e.date_ms<1764979200000";
  const std::string days = "e.date_ms>=1763596800000 AND e.date_ms<1764460800000";
  const std::vector<Case> cases = {
      {"alpha after:2025-12-05 before:2025-12-06 ", day, 0, 1001},
      {"alpha after:2025-12-05 before:2025-12-06 ", day, 3, 4},
      {"alpha OR gamma after:2025-11-20 before:2025-11-30 ", days, 0, 1001},
      {"gamma before:2025-11-30 ", "e.date_ms<1764460800000", 0, 1001},
      {"from:ann1@x.test after:2025-12-05 before:2025-12-06 ", day, 0, 1001},
      {"from:ann1@x.test after:2025-11-20 before:2025-11-30 ", days, 10, 20},
      {"from:bea.rare@x.test after:2025-11-20 before:2025-11-30 ", days, 0, 1001},
      {"from:bea.rare@x.test after:2025-12-05 before:2025-12-06 ", day, 0, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.offset));
    const auto parsed = search::parse(c.text, kOrderNow, 0);
    const auto expr = search::match_expr(parsed);
    ASSERT_TRUE(expr);
    const OrderHits all = p.reference(*expr, c.messages);
    auto found = p.s.searcher().search_query(parsed, search::Request{.scope = "@live",
                                                          .offset = c.offset,
                                                          .limit = c.limit,
                                                          .now_ms = kOrderNow,
                                                          .with_total = true});
    ASSERT_TRUE(found) << found.error().message();
    const std::size_t from = std::min<std::size_t>(c.offset, all.size());
    const std::size_t to = std::min<std::size_t>(from + c.limit, all.size());
    EXPECT_EQ(found->hits, OrderHits(all.begin() + static_cast<std::ptrdiff_t>(from),
                                all.begin() + static_cast<std::ptrdiff_t>(to)));
    EXPECT_EQ(found->total, std::min<std::uint64_t>(all.size(), 1000));
  }
}

}  // namespace
}  // namespace orvel_store

namespace orvel_store {
namespace {

// A word in most of 6,000 messages whose dates are shuffled against their
// row order, so that listing the scope newest first meets index rows from
// both ends and the middle of the index: the common road keeps the order,
// pages and totals of the scope's listing with a per-message lookup.
struct CommonProfile : testing::StartedProfile {
  CommonProfile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:inbox','inbox','Inbox');") {
    auto r = s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
        "INSERT INTO conversations SELECT 'acct','c'||i,'Week '||(i%7),0,'People',0 FROM n;"
        "WITH RECURSIVE n(j) AS (SELECT 1 UNION ALL SELECT j+1 FROM n WHERE j<6000) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT 'acct','e'||j,'c'||(j%3000+1),'Ann','ann@x.test'," +
        std::to_string(kOrderNow) +
        "-((j*7919)%6000)*60000,CASE WHEN j%7=0 THEN 'beta' ELSE 'alpha week' END,j%3=0,0 FROM n;"
        "UPDATE conversations SET last_ms=(SELECT max(date_ms) FROM entries e WHERE "
        "e.a=conversations.a AND e.conversation=conversations.id);"
        "UPDATE entries SET preview='alphabetic beta' WHERE CAST(substr(id,2) AS INTEGER)%14=0;"
        "INSERT INTO memberships SELECT a,id,'acct:inbox' FROM entries;");
    auto p = s.read_model().refresh_projection();
    EXPECT_TRUE(p) << p.error().message();
    for (;;) {
      auto left = s.searcher().index_dirty(2000);
      EXPECT_TRUE(left) << left.error().message();
      if (!left || *left == 0) break;
    }
  }

  // The scope's listing with each message looked up in the index.
  OrderHits reference(const std::string& expr, bool unread_only) {
    return reference(expr, std::string(unread_only ? "e.unread=1" : "1"));
  }

  // The same, of the messages that meet `messages` (conditions on `e`).
  OrderHits reference(const std::string& expr, const std::string& messages) {
    return listing(c, expr, messages);
  }
};

TEST(SearchOrder, CommonWordsListTheScopeNewestFirstWithPagesAndTotals) {
  CommonProfile p;
  struct Case {
    std::string text;
    bool unread_only;
    std::uint64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"alpha ", false, 0, 1001},         {"alpha ", false, 0, 1},
      {"alpha ", false, 640, 100},        {"alpha is:unread ", true, 0, 1001},
      {"alpha is:unread ", true, 900, 50}, {"alph", false, 0, 1001},
      {"alpha week ", false, 5000, 10},  {"is:unread alph", true, 0, 1001},
      {"alph", false, 300, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.offset));
    const auto parsed = search::parse(c.text, kOrderNow, 0);
    const auto expr = search::match_expr(parsed);
    ASSERT_TRUE(expr);
    auto matched = p.c.query_one<std::int64_t>(
        "SELECT count(*) FROM mail_fts WHERE mail_fts MATCH ?1", *expr);
    ASSERT_TRUE(matched);
    ASSERT_GE(*matched, 5000);
    const OrderHits all = p.reference(*expr, c.unread_only);
    ASSERT_FALSE(all.empty());
    auto found = p.s.searcher().search_query(parsed, search::Request{.scope = "@live",
                                                          .offset = c.offset,
                                                          .limit = c.limit,
                                                          .now_ms = kOrderNow,
                                                          .with_total = true});
    ASSERT_TRUE(found) << found.error().message();
    const std::size_t from = std::min<std::size_t>(c.offset, std::min<std::size_t>(all.size(), 1000));
    const std::size_t to = std::min<std::size_t>(from + std::min<std::uint64_t>(c.limit, 1001), all.size());
    EXPECT_EQ(found->hits, OrderHits(all.begin() + static_cast<std::ptrdiff_t>(from),
                                     all.begin() + static_cast<std::ptrdiff_t>(to)));
    EXPECT_EQ(found->total, std::min<std::uint64_t>(all.size(), 1000));
    EXPECT_EQ(found->more, all.size() > 1000);
  }
}

}  // namespace
}  // namespace orvel_store

namespace orvel_store {
namespace {

// The page of `parsed` at `offset` in "@live" is the slice of `all`, with
// the total and `more` of `all`.
void expect_page(Store& s, const search::Parsed& parsed, std::uint64_t offset, std::uint64_t limit,
                 const OrderHits& all) {
  auto found = s.searcher().search_query(parsed, search::Request{.scope = "@live",
                                                                 .offset = offset,
                                                                 .limit = limit,
                                                                 .now_ms = kOrderNow,
                                                                 .with_total = true});
  ASSERT_TRUE(found) << found.error().message();
  const std::size_t from = std::min<std::size_t>(offset, std::min<std::size_t>(all.size(), 1000));
  const std::size_t to = std::min<std::size_t>(from + std::min<std::uint64_t>(limit, 1001), all.size());
  EXPECT_EQ(found->hits, OrderHits(all.begin() + static_cast<std::ptrdiff_t>(from),
                                   all.begin() + static_cast<std::ptrdiff_t>(to)));
  EXPECT_EQ(found->total, std::min<std::uint64_t>(all.size(), 1000));
  EXPECT_EQ(found->more, all.size() > 1000);
}

// A common word with a date range, whether the range holds a small share of
// the messages (read whole) or most of them (the scope listed newest first):
// the scope's listing of the messages in the range, with pages and totals.
// The messages' dates span 2025-12-02 01:46 to 2025-12-06 05:46 UTC.
TEST(SearchOrder, CommonWordsInADateRangeKeepTheScopesOrderPagesAndTotals) {
  CommonProfile p;
  struct Case {
    std::string text;
    std::string messages;  // the range as conditions on `e`
    std::uint64_t offset, limit;
  };
  const std::string day4 = "e.date_ms>=1764806400000 AND e.date_ms<1764892800000";
  const std::string days3to5 = "e.date_ms>=1764720000000 AND e.date_ms<1764979200000";
  const std::vector<Case> cases = {
      {"alpha after:2025-12-04 before:2025-12-05 ", day4, 0, 1001},
      {"alpha after:2025-12-04 before:2025-12-05 ", day4, 120, 50},
      {"alpha before:2025-12-03 ", "e.date_ms<1764720000000", 0, 1001},
      {"before:2025-12-03 alph", "e.date_ms<1764720000000", 0, 1001},
      {"alpha after:2025-12-03 before:2025-12-06 ", days3to5, 0, 1001},
      {"alpha after:2025-12-03 before:2025-12-06 ", days3to5, 990, 50},
      {"alpha after:2025-12-05 ", "e.date_ms>=1764892800000", 0, 1001},
      {"alpha is:unread after:2025-12-04 before:2025-12-05 ", day4 + " AND e.unread=1", 0, 1001},
      {"alpha after:2030-01-01 ", "e.date_ms>=1893456000000", 0, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.offset));
    const auto parsed = search::parse(c.text, kOrderNow, 0);
    const auto expr = search::match_expr(parsed);
    ASSERT_TRUE(expr);
    auto matched = p.c.query_one<std::int64_t>(
        "SELECT count(*) FROM mail_fts WHERE mail_fts MATCH ?1", *expr);
    ASSERT_TRUE(matched);
    ASSERT_GE(*matched, 5000);
    const OrderHits all = p.reference(*expr, c.messages);
    expect_page(p.s, parsed, c.offset, c.limit, all);
  }
}

// A date range without text: the conversations of the scope by their newest
// message in the range, then account and conversation as bytes, with pages
// and totals; dates shared by many conversations, one far in the past and
// some in the future; conversations only in the trash are left out.
TEST(SearchOrder, DateRangesWithoutTextListConversationsByTheirNewestMessageInRange) {
  OrderProfile p;
  struct Case {
    std::string text;
    std::string messages;  // the range as conditions on `e`
    std::uint64_t offset, limit;
  };
  const std::string tenth_to_twentieth = "e.date_ms>=1762732800000 AND e.date_ms<1763596800000";
  const std::vector<Case> cases = {
      {"after:2025-11-10 before:2025-11-20 ", tenth_to_twentieth, 0, 1001},
      {"after:2025-11-10 before:2025-11-20 ", tenth_to_twentieth, 37, 20},
      {"after:2025-11-10 before:2025-11-20 ", tenth_to_twentieth, 5000, 10},
      {"before:2025-11-01 ", "e.date_ms<1761955200000", 0, 1001},
      {"after:2025-12-01 ", "e.date_ms>=1764547200000", 0, 1001},
      {"after:2025-12-01 ", "e.date_ms>=1764547200000", 3, 1},
      {"after:2025-11-01 ", "e.date_ms>=1761955200000", 0, 1001},
      {"after:2025-11-01 ", "e.date_ms>=1761955200000", 250, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.offset));
    const auto parsed = search::parse(c.text, kOrderNow, 0);
    ASSERT_FALSE(search::match_expr(parsed));
    auto rows = p.c.query_rows<std::string, std::string>(
        "SELECT e.a,e.conversation FROM entries e WHERE EXISTS(SELECT 1 FROM scope_slot s WHERE "
        "s.scope='@live' AND s.a=e.a AND s.id=e.conversation) AND (" +
        c.messages +
        ") GROUP BY e.a,e.conversation ORDER BY max(e.date_ms) DESC,e.a,e.conversation");
    ASSERT_TRUE(rows) << rows.error().message();
    OrderHits all;
    for (auto& [a, conversation] : *rows) all.push_back(search::Hit{a, conversation});
    ASSERT_FALSE(all.empty());
    expect_page(p.s, parsed, c.offset, c.limit, all);
  }
}

}  // namespace
}  // namespace orvel_store

namespace orvel_store {
namespace {

// A word in an eighth of 44,000 messages, so common that the scope is listed
// newest first, yet in few enough messages that its conversations are found
// from the index rows first: dates shared by several messages each and
// shuffled against the row order, two messages per conversation, some
// conversations only in the trash, outside "@live".
struct SpreadProfile : testing::StartedProfile {
  SpreadProfile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:inbox','inbox','Inbox'),"
            "('acct','acct:trash','trash','Trash');") {
    auto r = s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<22000) "
        "INSERT INTO conversations SELECT 'acct','c'||i,'Week '||(i%7),0,'People',0 FROM n;"
        "WITH RECURSIVE n(j) AS (SELECT 1 UNION ALL SELECT j+1 FROM n WHERE j<44000) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT 'acct','e'||j,'c'||(j%22000+1),'Ann','ann@x.test'," +
        std::to_string(kOrderNow) +
        "-((j*7919)%6000)*60000,CASE WHEN j%8=1 THEN 'alpha week' ELSE 'week' END,j%3=0,"
        "j%13=0 FROM n;"
        "UPDATE conversations SET last_ms=(SELECT max(date_ms) FROM entries e WHERE "
        "e.a=conversations.a AND e.conversation=conversations.id);"
        "INSERT INTO memberships SELECT a,id,CASE WHEN CAST(substr(conversation,2) AS INTEGER)%50=2 "
        "THEN 'acct:trash' ELSE 'acct:inbox' END FROM entries;");
    auto p = s.read_model().refresh_projection();
    EXPECT_TRUE(p) << p.error().message();
    for (;;) {
      auto left = s.searcher().index_dirty(5000);
      EXPECT_TRUE(left) << left.error().message();
      if (!left || *left == 0) break;
    }
  }
};

// Whether the conversations are then put in order by their slots (few found)
// or by listing the scope (many found), the answer is the scope's listing
// newest first, each conversation kept when a message the filters keep
// matches, with pages and totals.
TEST(SearchOrder, CommonWordsOfFewMessagesKeepTheScopesOrderPagesAndTotals) {
  SpreadProfile p;
  struct Case {
    std::string text;
    std::string messages;  // the filters as conditions on `e`
    std::uint64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"alpha ", "1", 0, 1001},
      {"alpha ", "1", 640, 100},
      {"alpha ", "1", 999, 5},
      {"alpha is:unread ", "e.unread=1", 0, 1001},
      {"alpha is:unread ", "e.unread=1", 420, 50},
      {"alpha is:starred ", "e.starred=1", 0, 1001},
      {"alpha is:starred ", "e.starred=1", 100, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.offset));
    const auto parsed = search::parse(c.text, kOrderNow, 0);
    const auto expr = search::match_expr(parsed);
    ASSERT_TRUE(expr);
    const std::int64_t matched = matched_rows(p.c, *expr);
    EXPECT_GE(matched, 5000);
    EXPECT_LT(matched, 6600);
    const OrderHits all = listing(p.c, *expr, c.messages);
    ASSERT_FALSE(all.empty());
    expect_page(p.s, parsed, c.offset, c.limit, all);
  }
}

}  // namespace
}  // namespace orvel_store

namespace orvel_store {
namespace {

// Scored searches over ten years of mail, whose conversations have messages
// years apart, so that a year of age weighs more than most differences of
// bm25: texts and dates shared by many messages (equal scores), one message
// dated so far back that its age overflows, some in the future, two
// accounts, and conversations only in the trash, outside "@live". A page
// without a total, of many more matching conversations than it holds, keeps
// SQLite's order of the same grouping.
struct DecadeProfile : testing::StartedProfile {
  DecadeProfile()
      : StartedProfile(
            "INSERT INTO accounts VALUES('acct','Account','imap','Me',NULL,0,'folders',1),"
            "('acc','Other','imap','Me',NULL,0,'folders',1);"
            "INSERT INTO collections VALUES('acct','acct:inbox','inbox','Inbox'),"
            "('acct','acct:trash','trash','Trash'),('acc','acc:inbox','inbox','Inbox');") {
    auto r = s.enable_projection(0);
    EXPECT_TRUE(r) << r.error().message();
    // Message j is in conversation j%500+1; a conversation's messages lie
    // about two years apart, and every date is shared by two messages.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
        "INSERT INTO conversations SELECT CASE WHEN i%4=0 THEN 'acc' ELSE 'acct' END,'c'||i,"
        "CASE WHEN i%5=0 THEN 'Alpha report' ELSE 'Week '||(i%7) END,0,'People',0 FROM n;"
        "WITH RECURSIVE n(j) AS (SELECT 1 UNION ALL SELECT j+1 FROM n WHERE j<2500) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT CASE WHEN (j%500+1)%4=0 THEN 'acc' ELSE 'acct' END,'e'||j,'c'||(j%500+1),"
        "'Ann '||(j%3),'ann'||(j%3)||'@x.test'," +
        std::to_string(kOrderNow) +
        "-((j*7919)%1250)*3*86400000,CASE j%6 WHEN 0 THEN 'alpha beta' WHEN 1 THEN "
        "'alpha alpha gamma' WHEN 2 THEN 'gamma' ELSE 'alpha and a longer text about the week' "
        "END,0,0 FROM n;"
        "UPDATE entries SET date_ms=-9223372036854775000 WHERE id='e11';"
        "UPDATE entries SET date_ms=" +
        std::to_string(kOrderNow + 86400000) +
        "+CAST(substr(id,2) AS INTEGER)*1000,preview='delta' WHERE CAST(substr(id,2) AS "
        "INTEGER)%90=7;"
        "UPDATE conversations SET last_ms=(SELECT max(date_ms) FROM entries e WHERE "
        "e.a=conversations.a AND e.conversation=conversations.id);"
        "INSERT INTO memberships SELECT a,id,CASE WHEN a='acc' THEN 'acc:inbox' WHEN "
        "conversation IN ('c3','c10','c21','c222') THEN 'acct:trash' ELSE 'acct:inbox' END FROM "
        "entries;");
    auto p = s.read_model().refresh_projection();
    EXPECT_TRUE(p) << p.error().message();
    for (;;) {
      auto left = s.searcher().index_dirty(1000);
      EXPECT_TRUE(left) << left.error().message();
      if (!left || *left == 0) break;
    }
  }

  // SQLite's own grouping and order of the same scored messages.
  OrderHits reference(const std::string& expr) {
    auto rows = c.query_rows<std::string, std::string>(
        "WITH m AS MATERIALIZED(SELECT rowid AS row,bm25(mail_fts,40,8,30,1) AS r FROM mail_fts "
        "WHERE mail_fts MATCH ?1) SELECT e.a,e.conversation FROM m JOIN entries e ON "
        "e.row_id=m.row WHERE EXISTS(SELECT 1 FROM scope_slot s WHERE s.scope='@live' AND "
        "s.a=e.a AND s.id=e.conversation) GROUP BY e.a,e.conversation ORDER BY "
        "min(m.r)/(1.0+max(0,?2-max(e.date_ms))/31536000000.0),max(e.date_ms) DESC,e.a,"
        "e.conversation",
        expr, kOrderNow);
    EXPECT_TRUE(rows) << rows.error().message();
    OrderHits out;
    if (rows) {
      for (auto& [a, conversation] : *rows) out.push_back(search::Hit{a, conversation});
    }
    return out;
  }
};

TEST(SearchOrder, PagesWithoutATotalKeepSqlitesOrderOfManyMoreMatches) {
  DecadeProfile p;
  struct Case {
    std::string text;
    std::uint64_t offset, limit;
  };
  const std::vector<Case> cases = {
      {"alpha ", 0, 100},          {"alpha ", 0, 5},           {"alpha ", 37, 50},
      {"alpha ", 0, 1},            {"gamma ", 0, 100},         {"alpha OR gamma ", 0, 100},
      {"alpha OR gamma ", 120, 30}, {"from:ann1@x.test", 0, 100}, {"from:ann1@x.test", 0, 7},
      {"to:nobody OR from:ann2", 10, 20}, {"alph", 0, 100},    {"week gamm", 0, 40},
      {"report ", 0, 60},          {"delta ", 0, 5},           {"alpha ", 5000, 10},
      {"alpha ", 0, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.offset) + " for " + std::to_string(c.limit));
    const auto parsed = search::parse(c.text, kOrderNow, 0);
    const auto expr = search::match_expr(parsed);
    ASSERT_TRUE(expr);
    const OrderHits all = p.reference(*expr);
    ASSERT_FALSE(all.empty());
    auto found = p.s.searcher().search_query(parsed, search::Request{.scope = "@live",
                                                                     .offset = c.offset,
                                                                     .limit = c.limit,
                                                                     .now_ms = kOrderNow});
    ASSERT_TRUE(found) << found.error().message();
    const std::size_t from = std::min<std::size_t>(c.offset, std::min<std::size_t>(all.size(), 1000));
    const std::size_t to = std::min<std::size_t>(from + c.limit, all.size());
    EXPECT_EQ(found->hits, OrderHits(all.begin() + static_cast<std::ptrdiff_t>(from),
                                     all.begin() + static_cast<std::ptrdiff_t>(to)));
  }
}

}  // namespace
}  // namespace orvel_store
