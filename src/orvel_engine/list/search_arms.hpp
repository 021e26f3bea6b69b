#pragma once

// The read dispatcher's arms of the quick search and of the search pages;
// the query thread gives them its snapshot ring and name and entity cache.

#include <cstdint>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_engine/list/search.hpp"

namespace orvel_engine::list {

using SearchAnswer = orvel_core::Result<orvel_api::answer::Answer, Fault>;

// Search: the best six rows of live mail for the text.
SearchAnswer answer_search(orvel_store::Store& store, orvel_store::intent::Cache& cache,
                           const orvel_api::command::Search& command,
                           const orvel_core::time::LocalClock& clock);

// SearchMail: one page of the search, the first without `after`.
SearchAnswer answer_search_mail(orvel_store::Store& store, Snapshots& snapshots,
                                orvel_store::intent::Cache& cache,
                                const orvel_api::command::SearchMail& command,
                                const orvel_core::time::LocalClock& clock, std::uint64_t revision);

}  // namespace orvel_engine::list
