#include "orvel_engine/worker/accounts/google.hpp"

#include <algorithm>
#include <limits>

#include "orvel_store/owner_upkeep.hpp"

namespace orvel_engine::worker::google {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Milliseconds from `now` to `at`, 0 when `at` is not ahead.
std::uint64_t left_ms(Instant now, Instant at) {
  if (at <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count());
}

}  // namespace

Saved snapshot(const Budget& budget, Instant now, std::int64_t wall_ms) {
  Instant end = now;
  std::uint64_t units = 0;
  Instant full;
  {
    auto held = budget.lock();
    const Spending& spending = *held;
    for (const auto& spend : spending.spends) {
      if (now - spend.at >= kSpendWindow) continue;
      units += spend.units;
      end = std::max(end, spend.at + kSpendWindow);
    }
    if (spending.cooldown && *spending.cooldown > now) {
      units = kUnitLimit;
      end = std::max(end, *spending.cooldown);
    }
    full = spending.full;
  }
  const std::uint64_t wall = wall_ms > 0 ? static_cast<std::uint64_t>(wall_ms) : 0;
  Saved out;
  out.units = static_cast<std::uint32_t>(std::min<std::uint64_t>(units, kUnitLimit));
  out.until_ms = add(add(wall, left_ms(now, end)), 1);
  out.full_ms = add(add(wall, left_ms(now, full)), 1);
  return out;
}

orvel_store::Result<void> save_budgets(orvel_store::Store& store,
                                       const std::map<std::string, Cached, std::less<>>& clients, Instant now,
                                       std::int64_t wall_ms) {
  for (const auto& [account, cached] : clients) {
    const Saved saved = snapshot(*cached.budget, now, wall_ms);
    if (auto r = store.release_google_budget(account, saved.until_ms, saved.units,
                                                                     saved.full_ms);
        !r)
      return r;
  }
  return {};
}

}  // namespace orvel_engine::worker::google
