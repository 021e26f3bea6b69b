// The name and entity cache on a profile of 5,000 correspondents at 500
// organisations and 40,000 messages: a full build, the incremental sync that
// finds nothing new, and lookups of a whole name, an unfinished word, a
// mistyped one (which walks every index term) and two words.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "folder.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"

namespace {

constexpr std::int64_t kNow = 1767225600000;

struct Profile {
  bench::Folder folder;
  orvel_store::Store store;

  Profile() : store(make(folder.path)) {}

  static orvel_store::Store make(const std::filesystem::path& dir) {
    auto s = orvel_store::Store::create(dir, std::nullopt, false);
    if (!s || !s->schema_steps().init_submissions()) std::abort();
    const char* rows =
        "INSERT INTO accounts VALUES('a','A','imap','Me','me@example.com',0,'folders',1);"
        "INSERT INTO collections VALUES('a','a:inbox','Inbox','inbox');"
        "CREATE TEMP TABLE given(i INTEGER PRIMARY KEY,n TEXT);"
        "INSERT INTO given(n) VALUES('Anna'),('Bruno'),('Chiara'),('Dmitri'),('Elena'),"
        "('Farid'),('Greta'),('Hiroshi'),('Ines'),('Jonathan'),('Kofi'),('Lena'),('Mateo'),"
        "('Nadia'),('Oskar'),('Priya'),('Quentin'),('Rosa'),('Stefan'),('Tomoko');"
        "CREATE TEMP TABLE family(i INTEGER PRIMARY KEY,n TEXT);"
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<249) "
        "INSERT INTO family(i,n) SELECT i,'Vander'||char(97+i%26)||char(97+(i/26)%26)||'son' FROM k;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<39999) "
        "INSERT INTO conversations SELECT 'a','c'||i,'Topic',0,'People',0 FROM n;"
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x+1 FROM n WHERE x<39999) "
        "INSERT INTO entries(a,id,conversation,author,endpoint,date_ms,preview,unread,starred) "
        "SELECT 'a','e'||x,'c'||x,f.n||' '||l.n,lower(f.n)||'.'||lower(l.n)||'@org'||(x%500)||"
        "'.test',1767225600000-x*60000,'',0,0 FROM n JOIN given f ON f.i=1+(x%20) JOIN family l "
        "ON l.i=(x/20)%250;"
        "INSERT INTO memberships SELECT a,id,'a:inbox' FROM entries;";
    if (auto r = s->connection().batch(rows); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::abort();
    }
    return std::move(*s);
  }
};

Profile& profile() {
  static Profile p;
  return p;
}

orvel_store::intent::Cache& built() {
  static orvel_store::intent::Cache cache = [] {
    orvel_store::intent::Cache c;
    if (!c.refresh(profile().store, kNow)) std::abort();
    return c;
  }();
  return cache;
}

void BM_intent_build(benchmark::State& state) {
  for (auto _ : state) {
    orvel_store::intent::Cache cache;
    if (!cache.refresh(profile().store, kNow)) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(cache);
  }
}

void BM_intent_sync_nothing_new(benchmark::State& state) {
  auto& cache = built();
  for (auto _ : state) {
    auto r = cache.sync(profile().store, kNow);
    if (!r) state.SkipWithError("sync failed");
    benchmark::DoNotOptimize(r);
  }
}

void lookup(benchmark::State& state, std::vector<std::string> words, bool prefix) {
  auto& cache = built();
  for (auto _ : state) {
    auto found = cache.lookup(words, prefix, 3, kNow);
    benchmark::DoNotOptimize(found);
  }
}

void BM_intent_lookup_name(benchmark::State& s) { lookup(s, {"jonathan"}, false); }
void BM_intent_lookup_prefix(benchmark::State& s) { lookup(s, {"vanderb"}, true); }
void BM_intent_lookup_typo(benchmark::State& s) { lookup(s, {"jonahtan"}, false); }
void BM_intent_lookup_two_words(benchmark::State& s) { lookup(s, {"anna", "vanderabson"}, false); }

BENCHMARK(BM_intent_build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_intent_sync_nothing_new)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_intent_lookup_name)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_intent_lookup_prefix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_intent_lookup_typo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_intent_lookup_two_words)->Unit(benchmark::kMicrosecond);

}  // namespace
