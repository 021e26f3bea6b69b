#pragma once

// The body cache entry points: which inline body parts of recent inbox mail
// are still to be fetched, and storing fetched parts within the cache budget.
// The operations are the intake's (intake.hpp).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_store/sql.hpp"

namespace orvel_source {
struct Part;
}

namespace orvel_store {

// One fetched part as handed to the body cache.
struct FetchedPart {
  std::string id;                       // the part id
  std::string original;                 // the part's bytes
  std::optional<std::string> readable;  // its text for reading, where there is one
  bool operator==(const FetchedPart&) const = default;
};

// The largest body of one part the cache keeps; a bigger one is refused.
inline constexpr std::int64_t kMaxPartBody = 8388608;
// The most the bodies of one message may take; more is declined.
inline constexpr std::int64_t kMaxMessageBodies = 16777216;
// The most all stored part bodies of a profile may take.
inline constexpr std::int64_t kMaxCacheBodies = 536870912;

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  return b > kMost - a ? kMost : a + b;
}

// Whether `bytes` more bodies fit the whole cache beside what the counter row
// of body_cache_bytes holds (the sum held at the largest value rather than
// wrapping); read inside the caller's transaction.
Result<bool> cache_room(Connection& conn, std::uint64_t bytes);

// A speculatively fetched message's note: the conversation it was warmed for,
// the placeholder part id eviction puts back, and the most the account's
// warm bodies may take with it.
struct WarmNote {
  std::string thread;
  std::string hint;
  std::uint64_t cap = 0;
  bool operator==(const WarmNote&) const = default;
};

namespace body {
// Writes the part's MIME descriptor row when it has a charset or a content id
// or is text/html; nothing otherwise. Inside the caller's transaction.
Result<void> descriptor(Connection& conn, std::string_view account, std::string_view entry,
                        const orvel_source::Part& part);
}  // namespace body

}  // namespace orvel_store
