#pragma once

// A clock the tests move by hand, and a scripted link whose waits that run out
// move that clock to their deadline: hours of waiting pass in no time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "orvelctl/command_clock.hpp"
#include "orvelctl/command_link_testing.hpp"

namespace orvelctl::engine::testing {

class FakeClock final : public WaitClock {
 public:
  // Far from the steady clock's zero, as a machine's uptime is.
  Instant t = Instant(std::chrono::hours(1000));
  std::int64_t wall = 1'700'000'000'000;
  std::chrono::nanoseconds slept{0};

  Instant now() override { return t; }
  void sleep_for(std::chrono::nanoseconds span) override {
    slept += span;
    t += span;
  }
  std::int64_t wall_ms() override { return wall; }
};

class TimedLink final : public Link {
 public:
  TimedLink(FakeLink& fake, FakeClock& clock) : fake_(fake), clock_(clock) {}

  Asked ask_id(orvel_api::command::Command command) override { return fake_.ask_id(std::move(command)); }
  orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> directory() override {
    return fake_.directory();
  }
  orvel_core::Result<std::uint64_t, orvel_api::fault::Fault> submit(orvel_api::command::Command command) override {
    return fake_.submit(std::move(command));
  }
  std::optional<orvel_api::answer::Event> next(Instant deadline) override {
    auto event = fake_.next(deadline);
    if (!event && clock_.t < deadline) clock_.t = deadline;
    return event;
  }
  std::ostream& out() override { return fake_.out(); }

 private:
  FakeLink& fake_;
  FakeClock& clock_;
};

}  // namespace orvelctl::engine::testing
