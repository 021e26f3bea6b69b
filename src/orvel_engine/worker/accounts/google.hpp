#pragma once

// What the worker keeps of a Gmail API account: its request budget, shared
// with the account's client and read by the quit sequence to save it.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvel_core/task/guarded.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker::google {

using Instant = std::chrono::steady_clock::time_point;

// Recent quota spends of one account.
struct Spending {
  struct Spend {
    Instant at;
    std::uint32_t units = 0;
  };
  std::vector<Spend> spends;
  std::optional<Instant> cooldown;  // no requests before this
  Instant full{};                   // when the whole budget is back
};
// Under its own lock: the account's client spends from other threads.
using Budget = orvel_core::task::Guarded<Spending>;

// The budget as the store keeps it: wall-clock milliseconds.
struct Saved {
  std::uint64_t until_ms = 0;
  std::uint32_t units = 0;
  std::uint64_t full_ms = 0;
  bool operator==(const Saved&) const = default;
};

// A spend counts for this long.
inline constexpr std::chrono::milliseconds kSpendWindow{1020};
inline constexpr std::uint32_t kUnitLimit = 100;

// The budget at `now` (monotonic) and `wall_ms` (wall clock; a reading
// before the epoch counts as 0), taken under the budget's lock.
Saved snapshot(const Budget& budget, Instant now, std::int64_t wall_ms);

struct Cached {
  std::shared_ptr<Budget> budget = std::make_shared<Budget>();
};

// Writes every client's budget to the store, in account id order; the first
// failure ends it.
orvel_store::Result<void> save_budgets(orvel_store::Store& store,
                                       const std::map<std::string, Cached, std::less<>>& clients, Instant now,
                                       std::int64_t wall_ms);

}  // namespace orvel_engine::worker::google
