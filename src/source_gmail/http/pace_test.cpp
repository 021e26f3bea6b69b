#include "source_gmail/http/pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "source_gmail/http/admission.hpp"

namespace source_gmail::http {
namespace {

using namespace std::chrono_literals;
using Instant = Gate::Instant;

const Instant kGateT0 = Instant{} + 100s;

TEST(PaceGate, ReservationsSpaceTheStarts) {
  struct Step {
    std::uint32_t units;
    std::chrono::nanoseconds at;     // now, from kGateT0
    std::chrono::nanoseconds start;  // the start handed out, from kGateT0
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"an idle gate starts at once; 5 units move it 333 us", {{5, 0us, 0us}, {1, 0us, 333us}}},
      {"three calls of 120 units at one instant", {{120, 0us, 0us}, {120, 0us, 8ms}, {120, 0us, 16ms}}},
      {"1 unit moves it 66 us", {{1, 0us, 0us}, {1, 0us, 66us}, {7, 0us, 132us}}},
      {"100 units move it 6666 us", {{100, 0us, 0us}, {0, 0us, 6666us}}},
      {"0 units reserve nothing", {{0, 0us, 0us}, {0, 0us, 0us}, {5, 0us, 0us}, {5, 0us, 333us}}},
      {"after a quiet time the gate restarts from now", {{120, 0us, 0us}, {5, 1s, 1s}, {5, 1s, 1s + 333us}}},
      {"a start in the past is not handed out", {{120, 0us, 0us}, {1, 5ms, 8ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate(kGateT0);
    for (const Step& s : c.steps) EXPECT_EQ(gate.reserve(s.units, kProjectRate, kGateT0 + s.at), kGateT0 + s.start);
  }
}

TEST(PaceGate, TheProcessGateIsOne) { EXPECT_EQ(&PROJECT(), &PROJECT()); }

// The gate's lock is never held across the sleep, and an abandoned sleep
// keeps its reservation.
TEST(PaceGate, SlotReservesBeforeItSleeps) {
  auto rt = orvel_core::task::Runtime::build(orvel_core::task::RuntimeOptions{});
  ASSERT_TRUE(rt.has_value());
  auto gate = std::make_shared<Gate>();
  // A reservation ten minutes long puts the next start far off.
  auto sleeper = (*rt)->spawn([](std::shared_ptr<Gate> gate) -> boost::asio::awaitable<void> {
    co_await slot(*gate, 1, kProjectRate);  // starts at once
    co_await slot(*gate, 1, kProjectRate);  // sleeps 66 us
    co_await slot(*gate, 1, kProjectRate);
  }(gate));
  ASSERT_TRUE(sleeper.blocking_join().has_value());
  const Instant next = gate->next();
  EXPECT_GE(next, std::chrono::steady_clock::now() - 1s);

  // The lock is free while a later caller sleeps: abandon it mid-sleep.
  auto history = std::make_shared<orvel_source::download::Progress>();
  Locals values;
  values.history = history;
  {
    auto lock = gate->lock().try_acquire();
    ASSERT_TRUE(lock.has_value());
    gate->reserve(kProjectRate * 600, kProjectRate, std::chrono::steady_clock::now());
  }
  const Instant far = gate->next();
  auto abandoned = (*rt)->spawn(with_locals(values, slot(*gate, 15, kProjectRate)));
  for (int i = 0; i < 60000 && history->snapshot().waiters[0] == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(history->snapshot().waiters[0], 1u);
  EXPECT_TRUE(gate->lock().try_acquire().has_value());  // free during the sleep
  abandoned.abort();
  EXPECT_FALSE(abandoned.blocking_join().has_value());
  EXPECT_EQ(history->snapshot().waiters[0], 0u);
  EXPECT_EQ(gate->next(), far + 1ms);  // 15 units stay reserved
}

}  // namespace
}  // namespace source_gmail::http
