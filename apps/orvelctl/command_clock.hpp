#pragma once

// Where the commands that wait on a timetable read the time and sleep. The
// program uses the steady clock and the wall clock; tests drive their own, so
// that hours of waiting run in no time.

#include <chrono>
#include <cstdint>
#include <thread>

#include "orvel_core/time.hpp"
#include "orvelctl/engine_session.hpp"

namespace orvelctl::engine {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds span) = 0;
  // Milliseconds since 1970-01-01 on the wall clock.
  virtual std::int64_t wall_ms() = 0;
};

class SteadyWaitClock final : public WaitClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds span) override { std::this_thread::sleep_for(span); }
  std::int64_t wall_ms() override { return orvel_core::time::now_ms(); }
};

// `from` plus `span`, held at the clock's end instead of overflowing.
inline Instant later(Instant from, std::chrono::nanoseconds span) {
  const auto room = Instant::max() - from;
  return span >= room ? Instant::max() : from + std::chrono::duration_cast<Instant::duration>(span);
}

// Whole milliseconds from `from` to `to`, truncated.
inline std::uint64_t whole_ms(Instant from, Instant to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

}  // namespace orvelctl::engine
