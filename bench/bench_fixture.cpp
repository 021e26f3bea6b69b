// The scale fixture builder: conversations written per second into a fresh
// profile, up to the scale of 100,000 conversations. The rates are per
// second of wall time: the build also waits for the disk.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>

#include "folder.hpp"
#include "orvelctl/measure/scale.hpp"

namespace {

void BM_ScaleBuild(benchmark::State& state) {
  const auto conversations = static_cast<std::uint64_t>(state.range(0));
  // About the messages the drawn sizes add up to, so few are raised or lowered.
  const orvelctl::scale::Shape shape{.conversations = conversations,
                                     .messages = conversations * 4,
                                     .labels = 200,
                                     .seed = 20261220};
  std::uint64_t built = 0, messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::Folder folder;
      std::ostringstream out;
      state.ResumeTiming();
      auto r = orvelctl::scale::build_at(folder.path / "profile", shape, 1'766'188'800'000, out);
      state.PauseTiming();
      if (!r) {
        state.SkipWithError(r.error().c_str());
        break;
      }
    }
    built += shape.conversations;
    messages += shape.messages;
    state.ResumeTiming();
  }
  state.counters["conversations"] =
      benchmark::Counter(static_cast<double>(built), benchmark::Counter::kIsRate);
  state.counters["messages"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScaleBuild)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
