#pragma once

// The quota budget of one Gmail account's client: the calls admitted within
// the last window, the steady pace, and the server's requests to hold off.
// Every operation expects the caller to hold the client's budget lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <variant>

#include "orvel_source/error.hpp"

namespace source_gmail::http {

struct Budget {
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    Instant at;
    std::uint32_t units = 0;
  };
  struct Admitted {};
  struct Wait {
    Instant until;
  };
  using Admission = std::variant<Admitted, Wait, orvel_source::SourceError>;

  std::deque<Entry> window;  // oldest first, in admission order
  Instant next_raise;
  Instant pace_until;
  Instant cooldown_until;
  std::uint32_t capacity = 100;

  explicit Budget(Instant now = std::chrono::steady_clock::now())
      : next_raise(now), pace_until(now), cooldown_until(now) {}

  // Reads the calling task's Locals (demand read, history progress); pass
  // them in from the admission, which runs in that task.
  Admission admit(std::uint32_t units, bool background, bool foreground, Instant now,
                  std::optional<bool> demand_read = std::nullopt);
  bool spare_before(Instant at, std::uint32_t c, std::uint32_t e) const;
  void throttle(Instant until);
  std::uint32_t live_units(Instant at) const;
};

}  // namespace source_gmail::http
