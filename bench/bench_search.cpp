// The first page of an offline search, as the command line asks it (the
// "@live" scope, 50 hits), on a profile of 100,000 conversations of two
// messages each: a word in every conversation, a word in one conversation
// of a thousand, a word still being typed, and a filtered search.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "folder.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"

namespace {

constexpr std::int64_t kNow = 1767225600000;

struct Profile {
  bench::Folder folder;
  orvel_store::Store store;

  Profile() : store(make(folder.path)) {}

  static orvel_store::Store make(const std::filesystem::path& dir) {
    auto s = orvel_store::Store::create(dir, std::nullopt, false);
    if (!s || !s->schema_steps().init_submissions() || !s->schema_steps().init_search())
      std::abort();
    auto& c = s->connection();
    const char* rows =
        "INSERT INTO accounts VALUES('a','A','imap','Me','me@example.com',0,'folders',1);"
        "INSERT INTO collections VALUES('a','a:inbox','inbox','Inbox'),"
        "('a','a:archive','archive','Archive');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
        "INSERT INTO conversations SELECT 'a','c'||i,'Topic '||(i%997)||' review',"
        "1767225600000-i*60000,'People',0 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT 'a','e'||i,'c'||((i+1)/2),'Person '||(i%313),'p'||(i%313)||'@example.com',"
        "1767225600000-((i+1)/2)*60000,"
        "'meeting notes about item '||(i%5003)||' and the budget '||"
        "CASE WHEN i%2000=1 THEN 'zanzibar ' ELSE '' END||'for week '||(i%52),i%3=0,i%17=0 FROM n;"
        "INSERT INTO memberships SELECT a,id,CASE WHEN row_id%4=0 THEN 'a:archive' ELSE "
        "'a:inbox' END FROM entries;";
    if (!c.batch(rows)) std::abort();
    if (!s->enable_projection(0)) std::abort();
    for (;;) {
      auto left = s->searcher().index_dirty(20000);
      if (!left) std::abort();
      if (*left == 0) break;
    }
    return std::move(*s);
  }
};

Profile& profile() {
  static Profile p;
  return p;
}

// As the command line does, a finished text ends in a space.
void search(benchmark::State& state, const char* text, bool typing = false) {
  auto& store = profile().store;
  const auto parsed = orvel_store::search::parse(std::string(text) + (typing ? "" : " "), kNow, 0);
  for (auto _ : state) {
    auto found = store.searcher().search_query(
        parsed, orvel_store::search::Request{.scope = "@live", .limit = 50, .now_ms = kNow});
    if (!found) state.SkipWithError(found.error().message().c_str());
    benchmark::DoNotOptimize(found);
  }
}

void BM_search_common(benchmark::State& state) { search(state, "budget"); }
void BM_search_rare(benchmark::State& state) { search(state, "zanzibar"); }
void BM_search_typed(benchmark::State& state) { search(state, "meet", true); }
void BM_search_filtered(benchmark::State& state) { search(state, "budget is:starred"); }

BENCHMARK(BM_search_common)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_rare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_typed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_filtered)->Unit(benchmark::kMillisecond);

}  // namespace
