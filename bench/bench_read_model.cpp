// The read model on a profile of 100,000 conversations: publishing after a
// page of 1,000 changed conversations, the day bins and month counts of the
// inbox (and of the whole mailbox), and the slot change feed after 100
// changes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "folder.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/queries/queries.hpp"
#include "orvel_store/scale_testing.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/projection/tallies.hpp"

namespace {

using orvel_store::Store;
using orvel_store::Transaction;
namespace scale = orvel_store::scale;

constexpr int kConversations = 100000;
constexpr std::int64_t kNow = scale::kNewest + 3600000;

// One profile for every benchmark of the program, built on first use.
struct Profile {
  bench::Folder folder;
  std::unique_ptr<Store> store;
  Profile() {
    orvel_core::time::NOW.store(kNow);
    auto s = scale::filled(folder.path, {.conversations = kConversations});
    if (!s) std::abort();
    store = std::make_unique<Store>(std::move(*s));
  }
};

Store& profile() {
  static Profile p;
  return *p.store;
}

// Flips `n` conversations starting at `first` and publishes them in one
// writer's transaction; the time of the publish alone, or of the whole
// writer (flips, publish, commit).
double changed_page(Store& s, int first, int n, bool whole) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto tx = Transaction::begin(s.connection());
  if (!tx) std::abort();
  if (!scale::flip_unread(s, first, n)) std::abort();
  const auto publish = clock::now();
  if (!s.read_model().publish_inner({})) std::abort();
  const auto published = clock::now();
  if (!tx->commit()) std::abort();
  const auto end = clock::now();
  return std::chrono::duration<double>(whole ? end - start : published - publish).count();
}

// Arg 0: the publish inside the writer's transaction; 1: the whole writer.
// Each page is a different run of 1,000 conversations, newest first.
void BM_publish_changed_page(benchmark::State& state) {
  Store& s = profile();
  int first = 0;
  for (auto _ : state) {
    state.SetIterationTime(changed_page(s, first, 1000, state.range(0) != 0));
    first = (first + 1000) % kConversations;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_publish_changed_page)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

const char* scope_name(std::int64_t arg) { return arg == 0 ? "@inboxes" : "@live"; }

// Arg 0: the inbox (its window); 1: every live conversation.
void BM_bins(benchmark::State& state) {
  Store& s = profile();
  for (auto _ : state) {
    auto scope = s.read_model().list_scope(scope_name(state.range(0)), kNow);
    if (!scope) std::abort();
    auto bins = s.read_model().bins(*scope);
    if (!bins) state.SkipWithError(bins.error().message().c_str());
    benchmark::DoNotOptimize(bins);
  }
}
BENCHMARK(BM_bins)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_month_counts(benchmark::State& state) {
  Store& s = profile();
  for (auto _ : state) {
    auto scope = s.read_model().list_scope(scope_name(state.range(0)), kNow);
    if (!scope) std::abort();
    auto months = s.read_model().month_counts(*scope, 0);
    if (!months) state.SkipWithError(months.error().message().c_str());
    benchmark::DoNotOptimize(months);
  }
}
BENCHMARK(BM_month_counts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The feed of the inbox after 100 of its newest conversations changed.
void BM_slot_changes_after_100(benchmark::State& state) {
  Store& s = profile();
  auto before = s.read_model().version();
  if (!before) std::abort();
  changed_page(s, 0, 100, true);
  for (auto _ : state) {
    auto changes = s.queries().slot_changes("@inboxes", *before, 5000);
    if (!changes || !*changes) {
      state.SkipWithError("no feed");
      break;
    }
    benchmark::DoNotOptimize(changes);
  }
}
BENCHMARK(BM_slot_changes_after_100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
