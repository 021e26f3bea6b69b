#include "source_gmail/http/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace source_gmail::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Instant = Budget::Instant;
using orvel_source::SourceError;

const Instant kT0 = Instant{} + 1000s;

bool is_admitted(const Budget::Admission& a) { return std::holds_alternative<Budget::Admitted>(a); }
std::optional<Instant> wait_of(const Budget::Admission& a) {
  if (auto* w = std::get_if<Budget::Wait>(&a)) return w->until;
  return std::nullopt;
}

TEST(BudgetFigures, PaceCostRoundsUpToTheNanosecond) {
  EXPECT_EQ(pace_cost(5), nanoseconds(53'763'441));
  EXPECT_EQ(pace_cost(200), nanoseconds(2'150'537'635));
  EXPECT_EQ(pace_cost(300), nanoseconds(3'225'806'452));
  EXPECT_EQ(pace_cost(420), nanoseconds(4'516'129'033));
  EXPECT_EQ(pace_cost(0), nanoseconds(0));
  EXPECT_EQ(pace_cost(93), nanoseconds(1'000'000'000));
}

TEST(Budget, FreshBudgetAdmitsAndRecords) {
  Budget b(kT0);
  ASSERT_TRUE(is_admitted(b.admit(5, false, true, kT0)));
  ASSERT_EQ(b.window.size(), 1u);
  EXPECT_EQ(b.window.front().at, kT0);
  EXPECT_EQ(b.window.front().units, 5u);
  EXPECT_EQ(b.pace_until, kT0 + nanoseconds(53'763'441));
  EXPECT_EQ(b.live_units(kT0), 5u);
}

// Calls of 5 units at one instant until the first is refused: how many pass,
// and where the first refused one is told to wait.
TEST(Budget, RoomAtOneInstant) {
  struct Case {
    std::string name;
    bool background;
    std::optional<bool> demand_read;
    int admitted;
    Instant wait;
  };
  const std::vector<Case> cases = {
      {"foreground room 200", false, std::nullopt, 40, kT0 + kWindow},
      {"background room 100", true, std::nullopt, 20, kT0 + kWindow},
      // Past the window by the read flag; the pace allowance of 300 units
      // stops the 60th call 8 ns beyond it.
      {"demand read held by pace", false, true, 59, kT0 + nanoseconds(8)},
      {"demand read false is ordinary", false, false, 40, kT0 + kWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b(kT0);
    int admitted = 0;
    Budget::Admission last;
    for (;;) {
      last = b.admit(5, c.background, false, kT0, c.demand_read);
      if (!is_admitted(last)) break;
      ++admitted;
      ASSERT_LT(admitted, 1000);
    }
    EXPECT_EQ(admitted, c.admitted);
    ASSERT_TRUE(wait_of(last));
    EXPECT_EQ(*wait_of(last), c.wait);
    EXPECT_EQ(b.window.size(), static_cast<std::size_t>(c.admitted));  // the refused one is not recorded
  }
}

TEST(Budget, ForegroundDemandReadPassesFullWindowButNotTheLargePace) {
  Budget b(kT0);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(is_admitted(b.admit(5, false, true, kT0)));
  ASSERT_EQ(b.live_units(kT0), 200u);
  // Without the flag the window is full.
  EXPECT_EQ(wait_of(b.admit(5, false, true, kT0)), kT0 + kWindow);
  // With it, the window is passed; the pace allowance is that of 420 units.
  int more = 0;
  Budget::Admission last;
  for (;;) {
    last = b.admit(5, false, true, kT0, true);
    if (!is_admitted(last)) break;
    ++more;
    ASSERT_LT(more, 1000);
  }
  // 84 calls of 5 units is exactly 420 units of pace: 84 × 53,763,441 ns =
  // 4,516,129,044 ns, past the allowance of 4,516,129,033 ns.
  EXPECT_EQ(40 + more, 83);
  EXPECT_EQ(wait_of(last), kT0 + nanoseconds(84LL * 53'763'441 - 4'516'129'033));
}

TEST(Budget, DemandReadAtReducedCapacityKeepsTheWindow) {
  Budget b(kT0);
  b.capacity = 90;
  b.next_raise = kT0 + 10s;
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(is_admitted(b.admit(5, false, true, kT0, true)));
  EXPECT_EQ(wait_of(b.admit(5, false, true, kT0, true)), kT0 + kWindow);
}

TEST(Budget, CallLargerThanTheRoomFitsAnEmptyWindow) {
  Budget b(kT0);
  b.capacity = 40;
  b.next_raise = kT0 + 10s;
  ASSERT_TRUE(is_admitted(b.admit(120, true, false, kT0)));
  EXPECT_EQ(wait_of(b.admit(1, true, false, kT0)), kT0 + kWindow);
}

TEST(Budget, EntriesExpireAfterTheWindow) {
  Budget b(kT0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(is_admitted(b.admit(5, true, false, kT0)));
  EXPECT_EQ(b.live_units(kT0 + kWindow - 1ns), 100u);
  EXPECT_EQ(b.live_units(kT0 + kWindow), 0u);
  // Not yet: the window is still full.
  EXPECT_FALSE(is_admitted(b.admit(5, true, false, kT0 + kWindow - 1ns)));
  ASSERT_TRUE(is_admitted(b.admit(5, true, false, kT0 + kWindow)));
  EXPECT_EQ(b.window.size(), 1u);  // the expired entries were trimmed
}

TEST(Budget, WaitNamesTheEntryWhoseExpiryMakesRoom) {
  Budget b(kT0);
  ASSERT_TRUE(is_admitted(b.admit(60, true, false, kT0)));
  ASSERT_TRUE(is_admitted(b.admit(30, true, false, kT0 + 100ms)));
  // 20 more need both the first entry (60) gone: 90 + 20 > 100, 30 + 20 fits.
  EXPECT_EQ(wait_of(b.admit(20, true, false, kT0 + 200ms)), kT0 + kWindow);
  // 75 need both gone.
  EXPECT_EQ(wait_of(b.admit(75, true, false, kT0 + 200ms)), kT0 + 100ms + kWindow);
}

TEST(Budget, CooldownWaitsOrRefuses) {
  struct Case {
    std::string name;
    nanoseconds left;
    std::optional<std::uint64_t> retry_after;  // none: a wait
  };
  const std::vector<Case> cases = {
      {"exactly 30 s is a wait", 30s, std::nullopt},
      {"30 s and 1 ns", 30s + 1ns, 31},
      {"30.5 s", 30500ms, 31},
      {"31 s", 31s, 32},
      {"45.3 s", 45300ms, 46},
      {"1 ms", 1ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b(kT0);
    b.cooldown_until = kT0 + c.left;
    orvel_source::download::Progress history;
    const auto got = b.admit(5, false, true, kT0, std::nullopt, &history);
    if (c.retry_after) {
      ASSERT_TRUE(std::holds_alternative<SourceError>(got));
      EXPECT_EQ(std::get<SourceError>(got), SourceError(SourceError::RetryAfter{*c.retry_after}));
    } else {
      EXPECT_EQ(wait_of(got), kT0 + c.left);
    }
    // The slowdown reaches the progress either way; nothing is recorded.
    EXPECT_EQ(history.snapshot().slowdown, kT0 + c.left);
    EXPECT_TRUE(b.window.empty());
    EXPECT_EQ(b.pace_until, kT0);
  }
}

TEST(Budget, ThrottleHalvesOncePerCooldown) {
  struct Case {
    std::uint32_t from;
    std::uint32_t to;
  };
  for (const auto& c : std::vector<Case>{{100, 50}, {90, 45}, {80, 40}, {50, 40}, {40, 40}}) {
    SCOPED_TRACE(c.from);
    Budget b(kT0);
    b.capacity = c.from;
    b.throttle(kT0 + 5s, kT0);
    EXPECT_EQ(b.capacity, c.to);
    EXPECT_EQ(b.cooldown_until, kT0 + 5s);
    EXPECT_EQ(b.next_raise, kT0 + 6s);
  }

  Budget b(kT0);
  b.throttle(kT0 + 5s, kT0);
  b.throttle(kT0 + 8s, kT0 + 1s);  // during the cooldown: no second halving
  EXPECT_EQ(b.capacity, 50u);
  EXPECT_EQ(b.cooldown_until, kT0 + 8s);
  b.throttle(kT0 + 2s, kT0 + 1s);  // an earlier end leaves the cooldown, still moves next_raise
  EXPECT_EQ(b.cooldown_until, kT0 + 8s);
  EXPECT_EQ(b.next_raise, kT0 + 9s);
}

TEST(Budget, CapacityRisesAfterTheCooldownByTenPerWindow) {
  Budget b(kT0);
  b.throttle(kT0 + 2s, kT0);
  ASSERT_EQ(b.capacity, 50u);
  // Past the cooldown, before next_raise: admitted at 50.
  ASSERT_TRUE(is_admitted(b.admit(1, true, false, kT0 + 2s)));
  EXPECT_EQ(b.capacity, 50u);
  ASSERT_TRUE(is_admitted(b.admit(1, true, false, kT0 + 3s)));
  EXPECT_EQ(b.capacity, 60u);
  EXPECT_EQ(b.next_raise, kT0 + 3s + kWindow);
  ASSERT_TRUE(is_admitted(b.admit(1, true, false, kT0 + 3s + kWindow - 1ns)));
  EXPECT_EQ(b.capacity, 60u);
  ASSERT_TRUE(is_admitted(b.admit(1, true, false, kT0 + 3s + kWindow)));
  EXPECT_EQ(b.capacity, 70u);
  // Never above 100.
  b.capacity = 95;
  b.next_raise = kT0;
  ASSERT_TRUE(is_admitted(b.admit(1, true, false, kT0 + 10s)));
  EXPECT_EQ(b.capacity, 100u);
  b.next_raise = kT0;
  ASSERT_TRUE(is_admitted(b.admit(1, true, false, kT0 + 20s)));
  EXPECT_EQ(b.capacity, 100u);
}

TEST(Budget, SpareBefore) {
  Budget b(kT0);
  ASSERT_TRUE(is_admitted(b.admit(60, true, false, kT0)));
  ASSERT_TRUE(is_admitted(b.admit(30, true, false, kT0 + 100ms)));
  const Instant at = kT0 + 200ms;  // 90 units live
  struct Case {
    std::string name;
    std::uint32_t c;
    std::uint32_t e;
    bool want;
  };
  const std::vector<Case> cases = {
      {"the c call fits already", 10, 5, false},
      {"e does not fit the capacity now", 20, 15, false},
      // 20 units start when the 60 go, at kT0 + W, before at + W: there
      // 30 + 20 + 5 of 100 stay within room.
      {"e fits beside c", 20, 5, true},
      // 70 units start when the 60 go; 5 more admitted now would still be
      // in the window then, and 70 + 30 + 5 is over the room.
      {"e pushes c back", 70, 5, false},
      {"c of exactly the rest", 70, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b.spare_before(at, c.c, c.e), c.want);
  }

  Budget cooling(kT0);
  cooling.cooldown_until = kT0 + 1s;
  EXPECT_FALSE(cooling.spare_before(kT0, 200, 1));
}

TEST(Budget, SpareBeforeWhenTheStartComesAfterTheNewEntryLeaves) {
  Budget b(kT0);
  b.window.push_back({kT0, 100});
  // The c call starts when the entry of this very instant goes, which is
  // when units admitted now would go as well: they cannot delay it.
  EXPECT_TRUE(b.spare_before(kT0, 10, 0));
  // Half a window later the entry goes before units admitted then would.
  b.window.front().units = 90;
  EXPECT_TRUE(b.spare_before(kT0, 20, 5));
  EXPECT_FALSE(b.spare_before(kT0 + 500ms, 20, 90));  // 90 + 90 over the capacity now
  EXPECT_TRUE(b.spare_before(kT0 + 500ms, 20, 10));  // starts at kT0 + W with 20 + 10 of 100
}

TEST(Budget, Restore) {
  const nanoseconds burst = nanoseconds(3'225'806'452);
  struct Case {
    std::string name;
    nanoseconds remaining;
    std::uint32_t units;
    std::optional<nanoseconds> lead;
    nanoseconds pace;                          // pace_until - now
    std::optional<Budget::Entry> entry;        // the one window entry
    std::optional<nanoseconds> cooldown;       // cooldown_until - now
  };
  const std::vector<Case> cases = {
      {"half a window", 500ms, 250, 1s, 1s, Budget::Entry{kT0 - (kWindow - 500ms), 100}, std::nullopt},
      {"a whole window", kWindow, 30, std::nullopt, burst, Budget::Entry{kT0, 30}, std::nullopt},
      {"longer than a window is a cooldown", 1030ms, 30, std::nullopt, burst, std::nullopt, 1030ms},
      {"no units", 500ms, 0, std::nullopt, burst, std::nullopt, std::nullopt},
      {"no time left", 0ns, 50, std::nullopt, burst, std::nullopt, std::nullopt},
      {"a long lead is cut", 0ns, 0, 10s, burst, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b(kT0);
    b.restore(c.remaining, c.units, c.lead, kT0);
    EXPECT_EQ(b.pace_until, kT0 + c.pace);
    if (c.entry) {
      ASSERT_EQ(b.window.size(), 1u);
      EXPECT_EQ(b.window.front().at, c.entry->at);
      EXPECT_EQ(b.window.front().units, c.entry->units);
      EXPECT_EQ(b.live_units(kT0 + c.remaining - 1ns), c.entry->units);
      EXPECT_EQ(b.live_units(kT0 + c.remaining), 0u);
    } else {
      EXPECT_TRUE(b.window.empty());
    }
    if (c.cooldown) {
      EXPECT_EQ(b.cooldown_until, kT0 + *c.cooldown);
      EXPECT_EQ(b.capacity, 50u);
      EXPECT_EQ(b.next_raise, kT0 + *c.cooldown + kWindow);
    } else {
      EXPECT_EQ(b.cooldown_until, kT0);
      EXPECT_EQ(b.capacity, 100u);
    }
  }
}

}  // namespace
}  // namespace source_gmail::http
