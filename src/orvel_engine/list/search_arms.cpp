#include "orvel_engine/list/search_arms.hpp"

namespace orvel_engine::list {

using orvel_api::answer::Answer;

SearchAnswer answer_search(orvel_store::Store& store, orvel_store::intent::Cache& cache,
                           const orvel_api::command::Search& command,
                           const orvel_core::time::LocalClock& clock) {
  ORVEL_TRY_ASSIGN(auto rows, search(store, cache, command.value, clock));
  return Answer{Answer::Search{std::move(rows)}};
}

SearchAnswer answer_search_mail(orvel_store::Store& store, Snapshots& snapshots,
                                orvel_store::intent::Cache& cache,
                                const orvel_api::command::SearchMail& command,
                                const orvel_core::time::LocalClock& clock, std::uint64_t revision) {
  std::optional<std::string_view> after;
  if (command.after) after = *command.after;
  ORVEL_TRY_ASSIGN(auto page, search_page(store, snapshots, cache, command.text, command.scope,
                                          command.limit, after, clock, revision));
  return Answer{Answer::SearchPage{std::move(page)}};
}

}  // namespace orvel_engine::list
