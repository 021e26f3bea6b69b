#include "source_gmail/http/budget.hpp"

#include <algorithm>

namespace source_gmail::http {

namespace {

using std::chrono::nanoseconds;

// Burst allowances, in units.
constexpr std::uint64_t kBackgroundBurst = 200;
constexpr std::uint64_t kBurst = 300;
constexpr std::uint64_t kDemandBurst = 420;

// A cooldown further away than this refuses instead of waiting.
constexpr nanoseconds kLongestCooldownWait = std::chrono::seconds(30);

bool budget_entry_live(const Budget::Entry& e, Budget::Instant at) { return e.at + kWindow > at; }

}  // namespace

nanoseconds pace_cost(std::uint64_t units) {
  constexpr std::uint64_t per_second = 1'000'000'000;
  // units is at most 2^32, so the product stays below 2^63.
  return nanoseconds((units * per_second + kPaceUnitsPerSecond - 1) / kPaceUnitsPerSecond);
}

Budget::Admission Budget::admit(std::uint32_t units, bool background, bool foreground, Instant now,
                                std::optional<bool> demand_read, orvel_source::download::Progress* history) {
  if (now < cooldown_until) {
    if (history) history->slowdown(cooldown_until);
    const nanoseconds d = cooldown_until - now;
    if (d > kLongestCooldownWait) {
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
      return orvel_source::SourceError::RetryAfter{static_cast<std::uint64_t>(whole) + 1};
    }
    return Wait{cooldown_until};
  }

  if (capacity < kFullCapacity && now >= next_raise) {
    capacity = std::min(capacity, kFullCapacity - 10) + 10;
    next_raise = now + kWindow;
  }

  while (!window.empty() && !budget_entry_live(window.front(), now)) window.pop_front();

  std::uint64_t room = capacity;
  if (!background && capacity >= kFullCapacity) room = capacity + 100;
  room = std::max<std::uint64_t>(room, units);

  std::uint64_t used = 0;
  for (const Entry& e : window) used += e.units;

  const bool demand = demand_read.value_or(false);
  const bool demand_burst = demand && !background && foreground && capacity == kFullCapacity;
  const std::uint64_t burst = background ? kBackgroundBurst : demand_burst ? kDemandBurst : kBurst;
  const nanoseconds allowance = pace_cost(burst);

  const Instant t = std::max(now, pace_until) + pace_cost(units);
  if (t > now + allowance) return Wait{t - allowance};

  // A read the person waits on at full strength is held by the pace alone.
  const bool window_free = !background && capacity == kFullCapacity && demand;
  if (window_free || units + used <= room) {
    pace_until = t;
    window.push_back(Entry{now, units});
    return Admitted{};
  }
  for (const Entry& e : window) {
    used -= e.units;
    if (units + used <= room) return Wait{e.at + kWindow};
  }
  return orvel_source::SourceError::Limit{};
}

bool Budget::spare_before(Instant at, std::uint32_t c, std::uint32_t e) const {
  if (at < cooldown_until) return false;
  std::uint64_t live = 0;
  for (const Entry& entry : window)
    if (budget_entry_live(entry, at)) live += entry.units;
  const std::uint64_t room = std::max(c, capacity);
  if (c + live <= room) return false;
  if (live + e > capacity) return false;
  for (const Entry& entry : window) {
    if (!budget_entry_live(entry, at)) continue;
    live -= entry.units;
    if (c + live <= room) {
      const Instant start = entry.at + kWindow;
      if (start < at + kWindow) return c + live + e <= room;
      return true;
    }
  }
  return false;
}

void Budget::throttle(Instant until, Instant now) {
  if (now >= cooldown_until) capacity = std::max(capacity / 2, kThrottledFloor);
  cooldown_until = std::max(cooldown_until, until);
  next_raise = cooldown_until + std::chrono::seconds(1);
}

std::uint32_t Budget::live_units(Instant at) const {
  std::uint64_t live = 0;
  for (const Entry& e : window)
    if (budget_entry_live(e, at)) live += e.units;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(live, UINT32_MAX));
}

void Budget::restore(nanoseconds remaining, std::uint32_t units, std::optional<nanoseconds> pace_lead, Instant now) {
  const nanoseconds longest = pace_cost(kBurst);
  pace_until = now + std::min(pace_lead.value_or(longest), longest);
  if (remaining <= nanoseconds::zero() || units == 0) return;
  if (remaining > kWindow) {
    // A saved window never runs longer than the window: this is a cooldown.
    cooldown_until = now + remaining;
    capacity = 50;
    next_raise = cooldown_until + kWindow;
    return;
  }
  window.push_back(Entry{now - (kWindow - remaining), std::min(units, kFullCapacity)});
}

}  // namespace source_gmail::http
