// Generation of the whole demonstration mailbox, from the size every stored
// profile uses up to the largest a profile can be made with.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "orvel_core/data/generate.hpp"
#include "orvel_core/time.hpp"

namespace {

void BM_Generate(benchmark::State& state) {
  const auto scale = static_cast<uint64_t>(state.range(0));
  const auto clock = orvel_core::time::LocalClock::fixed(1764072000000, 3600);
  uint64_t messages = 0;
  uint64_t threads = 0;
  for (auto _ : state) {
    auto mailbox = orvel_core::data::generate(clock, 20261125, scale);
    threads += mailbox.threads.size();
    for (const auto& t : mailbox.threads) messages += t.messages->size();
    benchmark::DoNotOptimize(mailbox);
  }
  state.counters["messages"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["threads"] =
      benchmark::Counter(static_cast<double>(threads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Generate)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
