#pragma once

// The bounded process-wide set of the places that failures name ("client at
// Labels", "invalidJsonShape at Labels"). Few distinct places exist in a
// running program; the bound keeps the memory held for good small.

#include <cstddef>
#include <string>

#include "orvel_domain/statics.hpp"

namespace orvel_source {

using orvel_domain::statics::Kept;

inline constexpr std::size_t kInternLimit = 512;
// Begins with "client at " so that a domain made from it still names a place.
inline constexpr Kept kTooManyPlaces = "client at (too many distinct places to keep)";

// The lasting text equal to `text`, byte for byte (no cut). A known text is
// found also when the set is full; a new text beyond 512 yields kTooManyPlaces.
// Never fails; any thread.
Kept intern(std::string text);

// How many texts `intern` holds (for tests and diagnostics).
std::size_t intern_count();

}  // namespace orvel_source
