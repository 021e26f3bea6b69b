#pragma once

// An account's sync state as the engine publishes it: resting, syncing,
// waiting to retry after a failed pass, waiting for a new sign-in, or removed.
// Plain values, copied into account records and notices.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_api/fault.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::accounts {

// A span of time: whole seconds and the nanoseconds beyond them (below
// 1,000,000,000). In JSON {"secs":S,"nanos":N}; in debug text a decimal number
// with its unit ("30s", "1.5s", "250ms", "0ns").
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

// The debug notation of secs + nanos: the largest of s, ms, µs and ns that keeps
// the whole part above zero (ns for zero), the fraction without trailing zeros.
void append_duration_debug(std::string& out, uint64_t secs, uint32_t nanos);

namespace detail {
// The members as they stand in JSON, before the nanoseconds are carried over.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
};
ORVEL_RECORD(Duration, secs, nanos)
}  // namespace detail

// Nanoseconds of a billion or more carry into the seconds; a carry that
// overflows the seconds is refused. Made for TextSource and ValueSource, and for
// TextWriter and ValueWriter.
template <class Src>
bool json_read(Src& s, Duration& out);
template <class W>
void json_write(W& w, const Duration& d);
void json_debug(std::string& out, const Duration& d);

struct SyncState {
  // No pass runs and no failed pass waits to be retried.
  struct Idle {
    static constexpr std::string_view tag = "Idle";
    bool operator==(const Idle&) const = default;
  };
  // The account has been removed.
  struct Removed {
    static constexpr std::string_view tag = "Removed";
    bool operator==(const Removed&) const = default;
  };
  // The provider refused the sign-in; no syncing until the person signs in again.
  struct SignInNeeded {
    static constexpr std::string_view tag = "SignInNeeded";
    bool operator==(const SignInNeeded&) const = default;
  };
  // A pass runs; `pages` it has taken in so far.
  struct Syncing {
    static constexpr std::string_view tag = "Syncing";
    uint64_t pages = 0;
    bool operator==(const Syncing&) const = default;
  };
  // The last pass failed with `cause`; the next try comes after `delay`.
  struct Retry {
    static constexpr std::string_view tag = "Retry";
    fault::Fault cause;
    Duration delay;
    bool operator==(const Retry&) const = default;
  };

  using Variant = std::variant<Idle, Removed, SignInNeeded, Syncing, Retry>;
  Variant v;

  SyncState() = default;
  template <class A>
  requires std::is_constructible_v<Variant, A&&> SyncState(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const SyncState&) const = default;
};
ORVEL_RECORD(SyncState::Syncing, pages)
ORVEL_RECORD(SyncState::Retry, cause, delay)
ORVEL_SUM(SyncState)

}  // namespace orvel_api::accounts
