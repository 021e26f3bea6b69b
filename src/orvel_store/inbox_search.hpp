#pragma once

// Every conversation of a mailbox's inbox that a search matches. The split
// inboxes cut the whole inbox into splits, so unlike the ranked searches this
// keeps no limit. Reads only, inside the caller's snapshot.

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvel_store/search.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store {

class Store;

// The conversations of the inbox split scope `scope` ("@split:" and a
// mailbox scope with an inbox) that have a message matching `parsed`, newest
// first. Invalid for any other scope and for a search that names a mailbox
// which does not exist.
Result<std::vector<search::Hit>> inbox_search_keys(Store& store, const search::Parsed& parsed,
                                                   std::string_view scope, std::int64_t now_ms);

}  // namespace orvel_store
