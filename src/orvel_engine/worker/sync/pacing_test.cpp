// The shared download budget, the slow periods of one pacer and the hold for
// foreground work.

#include "orvel_engine/worker/sync/pacing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"

namespace orvel_engine::worker::pacing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using orvel_source::download::WaitReason;
namespace task = orvel_core::task;

TEST(Pacing, PacersQueueOnTheSharedLink) {
  const auto now = steady_clock::now();
  auto link = std::make_shared<Link>();
  Backfill first(link);
  Backfill second(link);
  Backfill slow_account(link, true);
  EXPECT_EQ(first.rate(), 131'072u);
  EXPECT_EQ(slow_account.rate(), 20'480u);

  EXPECT_EQ(first.reserve(131'072, now), now + 1s);
  EXPECT_EQ(second.reserve(131'072, now), now + 2s);
  // A share asked for after the link is free again starts then.
  EXPECT_EQ(slow_account.reserve(20'480, now + 5s), now + 6s);
  // Bytes fetched without a wait push the budget and never sleep.
  first.charge(65'536, now);
  EXPECT_EQ(link->next_free(), now + 6500ms);
}

TEST(Pacing, ThrottledHalvesTheRateForAMinute) {
  const auto now = steady_clock::now();
  auto link = std::make_shared<Link>();
  Backfill pacer(link);
  pacer.throttled(now);
  EXPECT_EQ(pacer.reserve(65'536, now), now + 1s);
  // A second throttle restarts the minute.
  pacer.throttled(now + 30s);
  EXPECT_TRUE(pacer.slow(now + 89s));
  EXPECT_FALSE(pacer.slow(now + 90s));
  EXPECT_EQ(pacer.reserve(131'072, now + 90s), now + 91s);
  // A charge is never halved.
  pacer.throttled(now + 100s);
  pacer.charge(131'072, now + 100s);
  EXPECT_EQ(link->next_free(), now + 101s);
}

TEST(Pacing, ASlowAnswerStartsASlowSpell) {
  struct Case {
    const char* name;
    milliseconds first, then;
    bool slow;
  };
  const std::vector<Case> cases = {
      {"more than twice the fastest and 40 ms", 100ms, 250ms, true},
      {"just within", 100ms, 240ms, false},
      {"faster than before", 100ms, 50ms, false},
  };
  const auto now = steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backfill pacer;
    EXPECT_FALSE(pacer.slow(now));
    pacer.response(c.first, now);
    pacer.response(c.then, now);
    EXPECT_EQ(pacer.slow(now + 9s), c.slow);
    EXPECT_FALSE(pacer.slow(now + 10s));
  }
  // A later slow answer does not shorten the spell of a throttle.
  Backfill pacer;
  pacer.throttled(now);
  pacer.response(10ms, now);
  pacer.response(100ms, now);
  EXPECT_TRUE(pacer.slow(now + 59s));
}

TEST(Pacing, WaitOfNothingOnlyGivesWayToForegroundWork) {
  auto built = task::Runtime::build({});
  ASSERT_TRUE(built);
  auto& rt = *built;
  auto link = std::make_shared<Link>();
  Backfill pacer(link);
  rt->block_on(pacer.wait(0));
  EXPECT_FALSE(link->next_free());

  link->hold(true);
  rt->block_on([](task::Runtime& rt, Link& link, Backfill& pacer) -> boost::asio::awaitable<void> {
    auto waiting = task::spawn(rt.executor(), pacer.wait(0));
    while (pacer.progress()->snapshot().waiters[static_cast<std::size_t>(WaitReason::ForegroundWork)] == 0) {
      co_await task::sleep(1ms);
    }
    EXPECT_FALSE(waiting.is_finished());
    link.hold(false);
    auto joined = co_await task::wait_on(task::join(waiting));
    EXPECT_TRUE(joined);
  }(*rt, *link, pacer));
  EXPECT_FALSE(link->next_free());
  EXPECT_EQ(pacer.progress()->snapshot().waiters, (std::array<std::uint64_t, 2>{0, 0}));

  // A paced request takes its share of the budget before it goes.
  const auto before = steady_clock::now();
  rt->block_on(pacer.wait(1311));
  ASSERT_TRUE(link->next_free());
  EXPECT_GE(*link->next_free(), before + 10ms);
}

}  // namespace
}  // namespace orvel_engine::worker::pacing
