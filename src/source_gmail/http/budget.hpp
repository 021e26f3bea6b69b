#pragma once

// The quota budget of one Gmail account's client: the calls admitted within
// the last window, the steady pace, and the server's requests to hold off.
// A plain record: it never waits and takes no lock of its own. Every
// operation expects the caller to hold the client's budget lock; the
// admission queue does all the waiting its answers imply.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "orvel_source/download.hpp"
#include "orvel_source/error.hpp"

namespace source_gmail::http {

// How long an admitted call stays in the window: 1 s and 20 ms.
inline constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(1) + std::chrono::milliseconds(20);
// Units per second of the steady pace.
inline constexpr std::uint64_t kPaceUnitsPerSecond = 93;
// The capacity at full strength, and its floor after a throttle.
inline constexpr std::uint32_t kFullCapacity = 100;
inline constexpr std::uint32_t kThrottledFloor = 40;

// The pace cost of `units`: units / 93 s, rounded up to the nanosecond. The
// burst allowance of B units is the same figure.
std::chrono::nanoseconds pace_cost(std::uint64_t units);

struct Budget {
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    Instant at;
    std::uint32_t units = 0;
  };
  struct Admitted {
    bool operator==(const Admitted&) const = default;
  };
  struct Wait {
    Instant until;
    bool operator==(const Wait&) const = default;
  };
  using Admission = std::variant<Admitted, Wait, orvel_source::SourceError>;

  std::deque<Entry> window;  // oldest first, in admission order
  Instant next_raise;
  Instant pace_until;
  Instant cooldown_until;
  std::uint32_t capacity = kFullCapacity;

  explicit Budget(Instant now = std::chrono::steady_clock::now())
      : next_raise(now), pace_until(now), cooldown_until(now) {}

  // Asks for `units` at `now`. `background` is a lane rank of 2 or more,
  // `foreground` rank 0; `demand_read` and `history` are the calling task's
  // (see Locals). Admitted records the units; Wait names the instant to try
  // again; a server cooldown more than 30 s away is RetryAfter.
  Admission admit(std::uint32_t units, bool background, bool foreground, Instant now,
                  std::optional<bool> demand_read = std::nullopt,
                  orvel_source::download::Progress* history = nullptr);
  // Whether admitting `e` units at `at` leaves the earliest start of a
  // waiting call of `c` units where it is. Reads only.
  bool spare_before(Instant at, std::uint32_t c, std::uint32_t e) const;
  // The server throttled the client until `until`: halves the capacity
  // (unless a cooldown is already in force) and holds calls off until then.
  void throttle(Instant until, Instant now = std::chrono::steady_clock::now());
  // The units of the entries still in the window at `at`.
  std::uint32_t live_units(Instant at) const;
  // Seeds a fresh budget with what an earlier client of the account saved:
  // how long its window or cooldown still runs, its units, and how far its
  // pace lay ahead (none: as if a burst of 300 units had just been spent).
  void restore(std::chrono::nanoseconds remaining, std::uint32_t units,
               std::optional<std::chrono::nanoseconds> pace_lead, Instant now = std::chrono::steady_clock::now());
};

}  // namespace source_gmail::http
