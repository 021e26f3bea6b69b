#pragma once

// Records of the reads behind the query threads' read-only commands
// (read_commands.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_api/list_outcome.hpp"
#include "orvel_api/list_search.hpp"

namespace orvel_store {

// One page of the watcher's event feed.
struct WatchPage {
  std::vector<orvel_api::list::WatchEvent> events;
  std::int64_t next = 0;  // the cursor of the following page
  bool more = false;      // events after these were left for the next page
  bool operator==(const WatchPage&) const = default;
};

// One conversation's net change in a scope's list since a revision.
struct SlotChange {
  std::string account;
  std::string conversation;
  std::string kind;  // "appeared", "left", "moved" or "changed"
  std::optional<std::int64_t> date;
  std::optional<std::int64_t> old_date;
  bool operator==(const SlotChange&) const = default;
};

// The changes of a scope's list since a revision, in the order each
// conversation first changed.
struct SlotChanges {
  std::uint64_t revision = 0;  // the read model's revision they lead to
  std::vector<SlotChange> changes;
  bool complete = true;  // no change was left out for the limit
  bool operator==(const SlotChanges&) const = default;
};

}  // namespace orvel_store
