// The answers of the peer comparison's queries on a fixed corpus: the hits of
// each query, and their order, through the plain search (newest first or by
// bm25), the ranked search with the name cache, its pages, and the command
// line's search. Each answer is held as its hit count and a digest of the
// hits in order, taken from the search as it stood before its costs were cut,
// so that a faster road that changes an answer fails here.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../../bench/peers/corpus.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/cli_queries.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/store.hpp"
#include "orvel_testing/temp_dir.hpp"

namespace orvel_engine::list {
namespace search_answers_test {

using orvel_store::search::Hit;

// Enough copies of the demonstration mailbox that the common words pass the
// count at which a search lists its scope newest first.
constexpr std::size_t kMessages = 6000;
constexpr std::int64_t kNow = corpus::kEpoch + 86400000;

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

  Corpus() {
    {
      auto owner = orvel_store::Store::create(tmp.path(), std::nullopt, false);
      EXPECT_TRUE(owner) << owner.error().message();
      if (!owner) return;
      auto filled = corpus::fill(*owner, kMessages, [](const auto&...) {});
      EXPECT_TRUE(filled) << (filled ? "" : filled.error());
      if (!filled) return;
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
    // clang-format on
};

// Beside the benchmark's queries, searches of words in nearly every message
// of this corpus, plain and still typed (no blank after it), alone and
// filtered, that list the scope newest first.
constexpr const char* kCommonQueries[] = {"maren ", "holt is:unread ", "example before:2022-06-01 ",
                                          "mare", "to:maren before:2023-01-01 "};

// The texts searched: the benchmark's queries finished, as the command line
// sends them, and the common ones as written.
std::vector<std::string> every_query() {
  std::vector<std::string> out;
  for (const char* q : corpus::kQueries) out.push_back(std::string(q) + " ");
  for (const char* q : kCommonQueries) out.push_back(q);
  return out;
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
    auto plain = store.search_query(parsed, orvel_store::search::Request{
                                                .scope = "@live", .limit = 1001, .now_ms = kNow});
    ASSERT_TRUE(plain) << plain.error().message();
    auto ranked = store.search_all_with(parsed, "@live", kNow, c.cache);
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
    for (std::uint64_t offset : {0, 37, 950}) {
      SCOPED_TRACE(offset);
      auto page = store.search_query(
          parsed, orvel_store::search::Request{
                      .scope = "@live", .offset = offset, .limit = 50, .now_ms = kNow,
                      .with_total = true});
      ASSERT_TRUE(page) << page.error().message();
      const std::size_t from = std::min<std::size_t>(offset, plain->hits.size());
      const std::size_t to = std::min<std::size_t>(from + 50, plain->hits.size());
      EXPECT_EQ(page->hits, std::vector<Hit>(plain->hits.begin() + static_cast<std::ptrdiff_t>(from),
                                             plain->hits.begin() + static_cast<std::ptrdiff_t>(to)));
      EXPECT_EQ(page->total, std::min<std::size_t>(plain->hits.size(), 1000));
      EXPECT_EQ(page->more, plain->hits.size() > 1000);
    }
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
      auto rows = store.search(query, 500);
      ASSERT_TRUE(rows) << rows.error().message();
      const auto parsed = orvel_store::search::parse(std::string(query) + " ", now, 0);
      auto plain = store.search_query(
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
