// The answers of the benchmarks' queries on a fixed corpus: the hits of each
// query, and their order, through the plain search (newest first or by
// bm25), the ranked search with the name cache, its pages, the engine's first
// page and the command line's search. Each answer is held as its hit count
// and a digest of the hits in order, taken from the search as it stood before
// its costs were cut, so that a faster road that changes an answer fails
// here; and each is checked against SQLite's own answer to the same search.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_engine/list/copies_corpus_testing.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/list/search.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::list {
namespace search_answers_test {

using orvel_store::search::Hit;

// Enough copies of the demonstration mailbox that the common words pass the
// count at which a search lists its scope newest first.
constexpr std::size_t kMessages = 6000;
constexpr std::int64_t kNow = copies_corpus::kEpoch + 86400000;

// FNV-1a of the hits in order.
std::uint64_t digest(const std::vector<Hit>& hits) {
  std::uint64_t h = 1469598103934665603ULL;
  auto add = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  for (const auto& hit : hits) {
    add(hit.account);
    add("\x1f");
    add(hit.conversation);
    add("\n");
  }
  return h;
}

struct Corpus {
  orvel_testing::TempDir tmp;
  std::optional<orvel_store::Store> store;
  orvel_store::intent::Cache cache;

  // Without `keyed`, the profile is left as earlier builds left it: without
  // the conversations' integer keys, which a reader cannot make.
  explicit Corpus(bool keyed = true) {
    {
      auto owner = orvel_store::Store::create(tmp.path(), std::nullopt, false);
      EXPECT_TRUE(owner) << owner.error().message();
      if (!owner) return;
      auto filled = copies_corpus::fill(*owner, kMessages, [](const auto&...) {});
      EXPECT_TRUE(filled) << (filled ? "" : filled.error());
      if (!filled) return;
      if (!keyed) {
        auto dropped = owner->connection().batch(
            "DROP TRIGGER thread_key_i;DROP TRIGGER entry_thread_i;DROP TRIGGER entry_thread_u;"
            "DROP TRIGGER entry_thread_d;DROP TRIGGER slot_thread_i;DROP TRIGGER slot_thread_u;"
            "DROP TRIGGER slot_thread_k;DROP TRIGGER slot_thread_d;"
            "DROP TABLE slot_thread;DROP TABLE entry_thread;DROP TABLE thread_key");
        EXPECT_TRUE(dropped) << (dropped ? "" : dropped.error().message());
      }
    }
    // Read-only, as a query thread and the command line hold it.
    auto reader = orvel_store::Store::open(tmp.path(), false);
    EXPECT_TRUE(reader) << reader.error().message();
    if (!reader) return;
    store.emplace(std::move(*reader));
    auto built = cache.sync(*store, kNow);
    EXPECT_TRUE(built) << built.error().message();
  }
};

Corpus& shared() {
  static Corpus c;
  return c;
}

struct Answer {
  const char* query;
  std::size_t plain;  // hits of the plain search, at most 1001
  std::uint64_t plain_digest;
  std::size_t ranked;  // hits of the ranked search, at most 1000
  std::uint64_t ranked_digest;
};

// Recorded from the search before its roads changed.
const std::vector<Answer> kAnswers = {
    // clang-format off
    {"email ", 1001, 16482285439219989114ULL, 1000, 15802316174848430260ULL},
    {"airways ", 2, 1613394644321538771ULL, 2, 1613394644321538771ULL},
    {"\"verification code\" ", 2, 16205632982299313907ULL, 2, 16205632982299313907ULL},
    {"from:meridianbank.example ", 2, 16205632982299313907ULL, 2, 16205632982299313907ULL},
    {"to:maren ", 1001, 10361803293368744402ULL, 1000, 9154649939524506747ULL},
    {"subject:order ", 481, 5096073362362228356ULL, 481, 5096073362362228356ULL},
    {"meeting client ", 2, 11397746002826609255ULL, 2, 11397746002826609255ULL},
    {"parcel OR tickets ", 753, 17328744542628548508ULL, 753, 4991603840622602570ULL},
    {"after:2023-06-01 before:2023-07-01 ", 164, 14354399671839442190ULL, 164, 14354399671839442190ULL},
    {"parcel after:2023-01-01 before:2023-07-01 ", 103, 2647472767652074365ULL, 103, 16544860529572182067ULL},
    {"maren ", 1001, 10361803293368744402ULL, 1000, 9154649939524506747ULL},
    {"holt is:unread ", 446, 11823885564943304565ULL, 446, 11823885564943304565ULL},
    {"example before:2022-06-01 ", 1001, 2677377090271870667ULL, 1000, 6348718221459268754ULL},
    {"mare", 1001, 10361803293368744402ULL, 1000, 9154649939524506747ULL},
    {"to:maren before:2023-01-01 ", 1001, 4270665334900999104ULL, 1000, 1090139854474644020ULL},
    {"budget ", 0, 1469598103934665603ULL, 0, 1469598103934665603ULL},
    {"zanzibar ", 0, 1469598103934665603ULL, 0, 1469598103934665603ULL},
    {"meet", 73, 11908159154529329096ULL, 73, 8354260978500290240ULL},
    {"budget is:starred ", 0, 1469598103934665603ULL, 0, 1469598103934665603ULL},
    // clang-format on
};

// Beside the benchmark's queries, searches of words in nearly every message
// of this corpus, plain and still typed (no blank after it), alone and
// filtered, that list the scope newest first.
constexpr const char* kCommonQueries[] = {"maren ", "holt is:unread ", "example before:2022-06-01 ",
                                          "mare", "to:maren before:2023-01-01 "};

// The queries of the store's search benchmark (made for a corpus of its own),
// asked of this one: a common word, a rare one, a word still typed and a
// filtered word.
constexpr const char* kStoreBenchQueries[] = {"budget ", "zanzibar ", "meet",
                                              "budget is:starred "};

// The texts searched: the benchmark's queries finished, as the command line
// sends them, the common ones and those of the store's benchmark as written.
std::vector<std::string> every_query() {
  std::vector<std::string> out;
  for (const char* q : copies_corpus::kQueries) out.push_back(std::string(q) + " ");
  for (const char* q : kCommonQueries) out.push_back(q);
  for (const char* q : kStoreBenchQueries) out.push_back(q);
  return out;
}

// The conditions on a message `e` that the filters of a query ask, written
// out by hand (dates are UTC days: the searches run at offset 0); a query
// not listed has none.
const std::vector<std::pair<std::string, std::string>> kMessageConditions = {
    {"after:2023-06-01 before:2023-07-01 ", "e.date_ms>=1685577600000 AND e.date_ms<1688169600000"},
    {"parcel after:2023-01-01 before:2023-07-01 ",
     "e.date_ms>=1672531200000 AND e.date_ms<1688169600000"},
    {"holt is:unread ", "e.unread=1"},
    {"example before:2022-06-01 ", "e.date_ms<1654041600000"},
    {"to:maren before:2023-01-01 ", "e.date_ms<1672531200000"},
    {"budget is:starred ", "e.starred=1"},
};

std::string conditions_of(const std::string& text) {
  for (const auto& [query, sql] : kMessageConditions) {
    if (query == text) return sql;
  }
  return "1";
}

// SQLite's own answer to a search of "@live" whose messages meet `messages`:
// with a MATCH text, the conversations of the matching messages by their best
// bm25 (sender 40, recipients 8, subject 30, body 1) over a year of age, then
// newest, account and conversation; or, when the text matches 5000 index rows
// or more, the scope's listing newest first, each conversation kept when one
// of its messages matches. Without a text, newest first.
std::vector<Hit> reference(orvel_store::Store& store, const std::optional<std::string>& expr,
                           const std::string& messages) {
  auto& c = store.connection();
  const std::string in_live =
      "EXISTS(SELECT 1 FROM scope_slot s WHERE s.scope='@live' AND s.a=e.a AND "
      "s.id=e.conversation)";
  orvel_store::Result<std::vector<std::tuple<std::string, std::string>>> rows =
      std::vector<std::tuple<std::string, std::string>>{};
  if (!expr) {
    rows = c.query_rows<std::string, std::string>(
        "SELECT e.a,e.conversation FROM entries e WHERE " + in_live + " AND (" + messages +
        ") GROUP BY e.a,e.conversation ORDER BY max(e.date_ms) DESC,e.a,e.conversation");
  } else {
    auto matched = c.query_one<std::int64_t>(
        "SELECT count(*) FROM (SELECT 1 FROM mail_fts WHERE mail_fts MATCH ?1 LIMIT 5000)", *expr);
    EXPECT_TRUE(matched) << matched.error().message();
    if (!matched) return {};
    if (*matched >= 5000) {
      rows = c.query_rows<std::string, std::string>(
          "SELECT s.a,s.id FROM scope_slot s WHERE s.scope='@live' AND EXISTS(SELECT 1 FROM "
          "entries e WHERE e.a=s.a AND e.conversation=s.id AND (" +
              messages +
              ") AND e.row_id IN (SELECT rowid FROM mail_fts WHERE mail_fts MATCH ?1)) ORDER BY "
              "s.date DESC,s.a,s.id",
          *expr);
    } else {
      rows = c.query_rows<std::string, std::string>(
          "WITH m AS MATERIALIZED(SELECT rowid AS row,bm25(mail_fts,40,8,30,1) AS r FROM "
          "mail_fts WHERE mail_fts MATCH ?1) SELECT e.a,e.conversation FROM m JOIN entries e ON "
          "e.row_id=m.row WHERE " +
              in_live + " AND (" + messages +
              ") GROUP BY e.a,e.conversation ORDER BY "
              "min(m.r)/(1.0+max(0,?2-max(e.date_ms))/31536000000.0),max(e.date_ms) DESC,e.a,"
              "e.conversation",
          *expr, kNow);
    }
  }
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<Hit> out;
  if (rows) {
    for (auto& [a, conversation] : *rows) out.push_back(Hit{a, conversation});
  }
  return out;
}

std::vector<Hit> first(const std::vector<Hit>& hits, std::size_t from, std::size_t count) {
  from = std::min(from, hits.size());
  const std::size_t to = std::min(from + count, hits.size());
  return std::vector<Hit>(hits.begin() + static_cast<std::ptrdiff_t>(from),
                          hits.begin() + static_cast<std::ptrdiff_t>(to));
}

// Pages of 50 hits of the plain search at a few offsets are the slices of
// `whole`, each with its total and `more`.
void expect_pages(orvel_store::Store& store, const orvel_store::search::Parsed& parsed,
                  const std::vector<Hit>& whole) {
  for (std::uint64_t offset : {0, 37, 950}) {
    SCOPED_TRACE(offset);
    auto page = store.searcher().search_query(
        parsed, orvel_store::search::Request{
                    .scope = "@live", .offset = offset, .limit = 50, .now_ms = kNow,
                    .with_total = true});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->hits, first(whole, offset, 50));
    EXPECT_EQ(page->total, std::min<std::size_t>(whole.size(), 1000));
    EXPECT_EQ(page->more, whole.size() > 1000);
  }
}

TEST(SearchAnswers, EveryBenchmarkQueryKeepsItsHitsAndOrder) {
  Corpus& c = shared();
  ASSERT_TRUE(c.store);
  orvel_store::Store& store = *c.store;
  const auto queries = every_query();
  EXPECT_EQ(kAnswers.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string& text = queries[i];
    SCOPED_TRACE(text);
    const auto parsed = orvel_store::search::parse(text, kNow, 0);
    auto plain = store.searcher().search_query(parsed, orvel_store::search::Request{
                                                .scope = "@live", .limit = 1001, .now_ms = kNow});
    ASSERT_TRUE(plain) << plain.error().message();
    auto ranked = store.searcher().search_all_with(parsed, "@live", kNow, c.cache);
    ASSERT_TRUE(ranked) << ranked.error().message();
    const Answer got{text.c_str(), plain->hits.size(), digest(plain->hits),
                     ranked->hits.size(), digest(ranked->hits)};
    const bool same = i < kAnswers.size() && kAnswers[i].query == text &&
                      kAnswers[i].plain == got.plain &&
                      kAnswers[i].plain_digest == got.plain_digest &&
                      kAnswers[i].ranked == got.ranked &&
                      kAnswers[i].ranked_digest == got.ranked_digest;
    EXPECT_TRUE(same) << "answered {\"" << got.query << "\", " << got.plain << ", "
                      << got.plain_digest << "ULL, " << got.ranked << ", " << got.ranked_digest
                      << "ULL}";

    // Every page is the same slice of the whole answer, its total counted.
    expect_pages(store, parsed, plain->hits);
  }
}

// A profile that earlier builds left without the conversations' integer keys
// answers every query as one that has them.
TEST(SearchAnswers, AProfileWithoutIntegerKeysAnswersTheSame) {
  Corpus c(false);
  ASSERT_TRUE(c.store);
  orvel_store::Store& store = *c.store;
  const auto queries = every_query();
  ASSERT_EQ(kAnswers.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    const auto parsed = orvel_store::search::parse(queries[i], kNow, 0);
    auto plain = store.searcher().search_query(parsed, orvel_store::search::Request{
                                                .scope = "@live", .limit = 1001, .now_ms = kNow});
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->hits.size(), kAnswers[i].plain);
    EXPECT_EQ(digest(plain->hits), kAnswers[i].plain_digest);
    auto ranked = store.searcher().search_all_with(parsed, "@live", kNow, c.cache);
    ASSERT_TRUE(ranked) << ranked.error().message();
    EXPECT_EQ(ranked->hits.size(), kAnswers[i].ranked);
    EXPECT_EQ(digest(ranked->hits), kAnswers[i].ranked_digest);
    expect_pages(store, parsed, plain->hits);
  }
}

// The plain search, the ranked search's candidates, the ranked search and the
// engine's first page answer as SQLite's own search: the same hits in the same
// order, the same totals and the same `more`; the ranked search keeps the
// best 1000 of its candidates, in the order the name cache gives them.
TEST(SearchAnswers, EveryBenchmarkQueryAnswersAsSqlitesOwnSearch) {
  Corpus& c = shared();
  ASSERT_TRUE(c.store);
  orvel_store::Store& store = *c.store;
  const auto clock = orvel_core::time::LocalClock::fixed(kNow, 0);
  for (const std::string& text : every_query()) {
    SCOPED_TRACE(text);
    const auto parsed = orvel_store::search::parse(text, kNow, 0);
    const std::string messages = conditions_of(text);
    const std::vector<Hit> all = reference(store, orvel_store::search::match_expr(parsed), messages);

    auto plain = store.searcher().search_query(parsed, orvel_store::search::Request{
                                                .scope = "@live", .limit = 1001, .now_ms = kNow});
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->hits, first(all, 0, 1001));
    expect_pages(store, parsed, all);

    auto ranked = store.searcher().search_all_with(parsed, "@live", kNow, c.cache);
    ASSERT_TRUE(ranked) << ranked.error().message();
    if (!ranked->ranked) {
      EXPECT_EQ(ranked->hits, first(all, 0, 1000));
      EXPECT_EQ(ranked->more, all.size() > 1000);
    } else {
      // The candidates: the search widened by the words' variants.
      auto widened = orvel_store::search::ranked_expr(
          [&](std::string_view word, bool prefix) { return store.searcher().term_variants(word, prefix); },
          parsed);
      ASSERT_TRUE(widened) << widened.error().message();
      ASSERT_TRUE(widened->first);
      const std::vector<Hit> candidates = first(reference(store, widened->first, messages), 0, 1001);
      auto found = store.searcher().search_query(
          parsed, orvel_store::search::Request{.scope = "@live", .limit = 1001, .now_ms = kNow,
                                               .expr = *widened->first});
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->hits, candidates);
      EXPECT_EQ(ranked->hits.size(), std::min<std::size_t>(candidates.size(), 1000));
      EXPECT_EQ(ranked->more, candidates.size() > 1000);
      for (const Hit& h : ranked->hits) {
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), h), candidates.end())
            << h.account << " " << h.conversation;
      }
      auto sorted = ranked->hits;
      std::sort(sorted.begin(), sorted.end(), [](const Hit& a, const Hit& b) {
        return std::tie(a.account, a.conversation) < std::tie(b.account, b.conversation);
      });
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    }
    EXPECT_EQ(ranked->total, ranked->hits.size());

    // The engine's first page is the ranked search's first 50 hits, each a row.
    Snapshots ring;
    auto page = search_page(store, ring, c.cache, text, "@live", 50, std::nullopt, clock, 0);
    ASSERT_TRUE(page);
    std::vector<Hit> rows;
    for (const auto& h : page->hits) rows.push_back(Hit{h.row.key.account, h.row.key.id});
    EXPECT_EQ(rows, first(ranked->hits, 0, 50));
    EXPECT_EQ(page->total, ranked->hits.size());
    EXPECT_EQ(page->more, ranked->more);
    EXPECT_EQ(page->ranked, ranked->ranked);
  }
}

// The command line's search answers the first 100 hits of the plain search,
// each read as its conversation's row.
TEST(SearchAnswers, TheCommandLinesSearchReadsTheFirstHundredHitsInOrder) {
  Corpus& c = shared();
  ASSERT_TRUE(c.store);
  orvel_store::Store& store = *c.store;
  for (const std::string& text : every_query()) {
    const std::string query = text.substr(0, text.find_last_not_of(' ') + 1);
    SCOPED_TRACE(query);
    // The command line reads the system clock; an answer whose order moved
    // with the clock between the two reads is asked again.
    for (int attempt = 0;; ++attempt) {
      const std::int64_t now = orvel_core::time::now_ms();
      auto rows = store.searcher().search(query, 500);
      ASSERT_TRUE(rows) << rows.error().message();
      const auto parsed = orvel_store::search::parse(std::string(query) + " ", now, 0);
      auto plain = store.searcher().search_query(
          parsed, orvel_store::search::Request{.scope = "@live", .limit = 100, .now_ms = now});
      ASSERT_TRUE(plain) << plain.error().message();
      ASSERT_LE(rows->size(), 100u);
      std::vector<Hit> listed;
      for (const auto& r : *rows) listed.push_back(Hit{r.a, r.id});
      if (listed != plain->hits && attempt == 0) continue;
      EXPECT_EQ(listed, plain->hits);
      for (const auto& r : *rows) {
        auto title = store.connection().query_one<std::string>(
            "SELECT title FROM conversations WHERE a=?1 AND id=?2", r.a, r.id);
        ASSERT_TRUE(title) << title.error().message();
        EXPECT_EQ(*title, r.title);
      }
      break;
    }
  }
}

}  // namespace search_answers_test
}  // namespace orvel_engine::list
