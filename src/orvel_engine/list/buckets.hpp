#pragma once

// A scope's tally days cut into dated buckets that follow the local clock.
// The tallies were counted in the projection's zone; when the clock's zone
// differs (or moved since), the conversations of a tally day that straddles
// two local days are counted through the store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_engine/list/groups.hpp"

namespace orvel_engine::list {

// A run of list dates under one date heading.
struct Bucket {
  std::string label;
  std::int64_t start = 0;  // inclusive, ms
  std::int64_t end = 0;    // exclusive, ms
  std::uint64_t count = 0;
  bool operator==(const Bucket&) const = default;
};

// The start of the tally day that holds `instant`: days are aligned like the
// map's own day starts, or to the clock's offset when the map is empty.
std::int64_t tally_day(const Days& days, std::int32_t offset_s, std::int64_t instant);

// The buckets of `days`, newest first, conversations counted under `filter`
// (none: every conversation of the scope); adjacent buckets of one label merged.
orvel_core::Result<std::vector<Bucket>, Fault> buckets(
    orvel_store::Store& store, const orvel_store::projection::ListScope& scope,
    const std::optional<std::vector<Facet>>& filter, const orvel_core::time::LocalClock& clock,
    const Days& days);

}  // namespace orvel_engine::list
