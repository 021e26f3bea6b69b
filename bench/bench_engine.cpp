// A running engine, end to end: the submit-to-answer round trip of one cheap
// reader command (carried out by the owner) and of one read served by a
// query thread, as median and 99th percentile over 10,000 commands; and
// commands per second with 16 requests outstanding.

#include <benchmark/benchmark.h>

#include "folder.hpp"
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "orvel_api/command/command.hpp"
#include "orvel_engine/engine.hpp"

namespace {

namespace fs = std::filesystem;
using orvel_api::answer::Event;
using Clock = std::chrono::steady_clock;

using bench::Folder;

// The host side: the wake callback signals, the host reads until empty.
struct Host {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard lk(m);
      woken = true;
      cv.notify_one();
    };
  }
  void wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return woken; });
    woken = false;
  }
};

struct Running {
  Folder folder;
  Host host;
  std::unique_ptr<orvel_engine::Engine> engine;

  Running() {
    orvel_engine::api::Options o;
    o.profile = folder.path;
    o.this_is_the_profile = true;
    engine = std::move(*orvel_engine::Engine::start(std::move(o), host.callback()));
    for (;;) {
      host.wait();
      bool ready = false;
      while (auto e = engine->try_event()) ready |= std::holds_alternative<Event::Ready>(e->v);
      if (ready) break;
    }
  }
  ~Running() { orvel_engine::Engine::join(std::move(engine)); }

  // Reads until `n` replies came.
  void replies(std::size_t n) {
    while (n > 0) {
      while (auto e = engine->try_event())
        if (e->is_reply()) --n;
      if (n > 0) host.wait();
    }
  }
};

orvel_api::command::Command command_of(const char* text) { return std::move(*orvel_api::command::read_text(text)); }

void round_trip(benchmark::State& state, const char* text) {
  Running r;
  const auto command = command_of(text);
  std::vector<double> us;
  us.reserve(10'000);
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 10'000; ++i) {
      const auto t0 = Clock::now();
      (void)r.engine->submit(command);
      r.replies(1);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_RoundTripOwner(benchmark::State& state) { round_trip(state, R"({"CloseReaderFor":{"open":1}})"); }
void BM_RoundTripQueryThread(benchmark::State& state) { round_trip(state, R"({"Directory":null})"); }

void BM_SixteenOutstanding(benchmark::State& state) {
  Running r;
  const auto command = command_of(R"({"CloseReaderFor":{"open":1}})");
  constexpr std::size_t kTotal = 20'000;
  for (auto _ : state) {
    std::size_t sent = 0, answered = 0, outstanding = 0;
    while (answered < kTotal) {
      while (outstanding < 16 && sent < kTotal) {
        if (!r.engine->submit(command)) break;
        ++sent;
        ++outstanding;
      }
      bool any = false;
      while (auto e = r.engine->try_event()) {
        if (e->is_reply()) {
          ++answered;
          --outstanding;
          any = true;
        }
      }
      if (!any) r.host.wait();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_RoundTripOwner)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripQueryThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SixteenOutstanding)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
