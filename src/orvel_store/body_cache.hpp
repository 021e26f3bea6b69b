#pragma once

// The body cache entry points: which inline body parts of recent inbox mail
// are still to be fetched, and storing fetched parts within the cache budget.
// The Store operations are declared in store.hpp.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace orvel_store
