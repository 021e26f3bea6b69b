// The rows of search hits: a hit's conversation may have left the live mail
// for the junk or the trash since the search, and is still shown.

#include <map>

#include "orvel_engine/list/rows.hpp"
#include "orvel_engine/list/search.hpp"
#include "orvel_engine/list/summaries.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/page_addresses.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::list {

namespace {
constexpr std::string_view kHitScopes[] = {"@live", "@junk", "@trash"};
}  // namespace

orvel_core::Result<std::vector<orvel_api::list::Summary>, Fault> hit_rows(
    orvel_store::Store& store, const std::vector<orvel_store::search::Hit>& hits) {
  using orvel_core::Err;
  using Pair = std::pair<std::string, std::string>;
  auto accounts = store.reader_reads().shown_accounts();
  if (!accounts) return Err(orvel_store::to_fault(accounts.error()));
  ORVEL_TRY_ASSIGN(auto own, owners(store, *accounts));

  std::map<Pair, orvel_api::mail::Card> found;
  for (std::string_view scope : kHitScopes) {
    std::vector<Pair> wanted;
    for (const auto& h : hits) {
      if (!found.contains(Pair{h.account, h.conversation})) wanted.emplace_back(h.account, h.conversation);
    }
    if (wanted.empty()) break;
    auto cards = store.read_model().cards_for(scope, wanted);
    if (!cards) return Err(orvel_store::to_fault(cards.error()));
    for (auto& card : *cards) {
      Pair key{card.account, card.id};
      found.try_emplace(std::move(key), std::move(card));
    }
  }

  orvel_store::projection::Page page;
  for (const auto& h : hits) {
    auto it = found.find(Pair{h.account, h.conversation});
    if (it == found.end()) continue;  // gone, or already used by an earlier hit
    const bool unread = it->second.unread;
    page.emplace_back(std::move(it->second), unread);
    found.erase(it);
  }
  return page_summaries(store, std::move(page), own);
}

}  // namespace orvel_engine::list
