#include "orvel_engine/read/message_search.hpp"

#include <algorithm>

#include "orvel_engine/list/search.hpp"
#include "orvel_engine/list/splits.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/search/search_match.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::read {

using orvel_api::answer::Answer;
using orvel_api::fault::Fault;
using orvel_core::Err;

Answered message_search(orvel_store::Store& store, const orvel_api::command::SearchMessages& command,
                        const orvel_core::time::LocalClock& clock) {
  namespace search = orvel_store::search;
  std::vector<orvel_api::list::Key> members;
  if (command.split) {
    auto keys = list::splits::message_scope(store, command.scope, *command.split, command.saved, clock);
    if (!keys) return Err(std::move(keys).error());
    members = std::move(*keys);
  }
  const auto parsed = search::parse(command.text, clock.now_ms, clock.offset_ms(clock.now_ms));
  search::MessageQuery query{.scope = command.scope,
                             .limit = clamp_limit(command.limit, kMessageHitsMost),
                             .per_conversation = command.conversations,
                             .now_ms = clock.now_ms,
                             .within = command.split ? &members : nullptr};
  if (command.after) {
    const auto& [date, account, message] = *command.after;
    query.after = search::MessagePosition{date, account, message};
  }
  auto page = store.searcher().message_hits(parsed, query);
  if (!page) return Err(orvel_store::to_fault(page.error()));
  Answer::MessageHits out{};
  if (command.conversations) {
    std::vector<search::Hit> hits;
    for (const auto& h : page->hits) hits.push_back(search::Hit{h.account, h.conversation_id});
    auto rows = list::hit_rows(store, hits);
    if (!rows) return Err(std::move(rows).error());
    out.rows = std::move(*rows);
  }
  auto backlog = store.searcher().search_backlog();
  if (!backlog) return Err(orvel_store::to_fault(backlog.error()));
  out.messages = std::move(page->hits);
  out.total = page->total;
  out.indexing = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *backlog));
  return Answer(std::move(out));
}

}  // namespace orvel_engine::read
