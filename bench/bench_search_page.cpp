// The engine's first search page (50 hits of the "@live" scope, warm, as a
// query thread answers it) for the ten queries of the peer comparison, on
// the same corpus: the demonstration mailbox copied to 25,000 messages.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "folder.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/list/search.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/store.hpp"
#include "peers/corpus.hpp"

namespace {

constexpr std::size_t kMessages = 25000;

using corpus::kQueries;

struct Profile {
  bench::Folder folder;
  std::optional<orvel_store::Store> store;  // read-only, as a query thread holds it

  Profile() {
    {
      auto owner = orvel_store::Store::create(folder.path, std::nullopt, false);
      if (!owner) std::abort();
      auto filled = corpus::fill(*owner, kMessages, [](const auto&...) {});
      if (!filled) std::abort();
    }
    auto reader = orvel_store::Store::open(folder.path, false);
    if (!reader) std::abort();
    store.emplace(std::move(*reader));
  }
};

Profile& profile() {
  static Profile p;
  return p;
}

void BM_search_page(benchmark::State& state) {
  auto& store = *profile().store;
  const char* query = kQueries[state.range(0)];
  // As the command line does, a finished text ends in a space.
  const std::string text = std::string(query) + " ";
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
  state.SetLabel(query);
}

BENCHMARK(BM_search_page)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
