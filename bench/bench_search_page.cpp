// The engine's first search page (50 hits of the "@live" scope, warm, as a
// query thread answers it) for the queries of the peer comparison, on the
// same generated corpus of 25,000 messages, and of 100,000.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "folder.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/list/search.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/store.hpp"
#include "peers/corpus.hpp"

namespace {

struct Profile {
  bench::Folder folder;
  std::optional<orvel_store::Store> store;  // read-only, as a query thread holds it
  std::size_t conversations = 0;
  std::vector<corpus::Query> queries;

  explicit Profile(std::size_t messages) {
    {
      auto owner = orvel_store::Store::create(folder.path, std::nullopt, false);
      if (!owner) std::abort();
      const corpus::Corpus c = corpus::generate(messages);
      auto filled = corpus::fill(*owner, c, [](const auto&) {});
      if (!filled) std::abort();
      queries = corpus::queries(c);
    }
    auto reader = orvel_store::Store::open(folder.path, false);
    if (!reader) std::abort();
    store.emplace(std::move(*reader));
    auto n = store->connection().query_one<std::int64_t>("SELECT count(*) FROM conversations");
    if (!n) std::abort();
    conversations = static_cast<std::size_t>(*n);
  }
};

// One profile of each size, made when first asked for.
Profile& profile(std::size_t messages) {
  static std::map<std::size_t, std::unique_ptr<Profile>> made;
  auto& p = made[messages];
  if (!p) p = std::make_unique<Profile>(messages);
  return *p;
}

void BM_search_page(benchmark::State& state) {
  Profile& p = profile(static_cast<std::size_t>(state.range(1)));
  auto& store = *p.store;
  const corpus::Query& query = p.queries.at(static_cast<std::size_t>(state.range(0)));
  // As the command line does, a finished text ends in a space.
  const std::string text = query.ours + " ";
  orvel_engine::list::Snapshots snapshots;
  orvel_store::intent::Cache cache;
  const auto clock = orvel_core::time::LocalClock::now();
  auto run = [&] {
    return orvel_engine::list::search_page(store, snapshots, cache, text, "@live", 50,
                                           std::nullopt, clock, 0);
  };
  // Warm: the query thread's name cache is built by its first search.
  auto first = run();
  if (!first) {
    state.SkipWithError("the search page failed");
    return;
  }
  for (auto _ : state) {
    auto page = run();
    if (!page) {
      state.SkipWithError("the search page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["hits"] = static_cast<double>(first->hits.size());
  state.counters["total"] = static_cast<double>(first->total);
  state.counters["conversations"] = static_cast<double>(p.conversations);
  state.counters["expected"] = static_cast<double>(std::min<std::size_t>(query.conversations, 1000));
  state.SetLabel(query.name + ": " + query.ours);
}

// The query, then the messages of the corpus.
BENCHMARK(BM_search_page)
    ->ArgsProduct({benchmark::CreateDenseRange(0, corpus::kQueryCount - 1, 1), {25000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
