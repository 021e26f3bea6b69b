#pragma once

// Records of the reads behind the query threads' read-only commands
// (read_commands.cpp).

#include <cstdint>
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

}  // namespace orvel_store
