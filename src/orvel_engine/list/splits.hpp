#pragma once

// Split inboxes: the inbox of a mailbox cut into the built-in splits of the
// splits preset and the person's saved splits (search queries the client sends
// with every request). Runs on a query thread inside its read snapshot; writes
// nothing and keeps nothing between requests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_outcome.hpp"
#include "orvel_api/list_split.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/store.hpp"

namespace orvel_api::answer {
struct Answer;
}

namespace orvel_engine::list::splits {

using orvel_api::fault::Fault;

// At most this many saved splits in one request.
inline constexpr std::size_t kSavedMost = 256;
// Search texts longer than this match nothing (or are refused on pages).
inline constexpr std::size_t kTextMost = 1024;
// The largest split page.
inline constexpr std::uint64_t kPageMost = 200;

struct Keys {
  std::vector<orvel_store::search::Hit> hits;
  bool more = false;  // the search found more than it kept
};

// The matches of one saved split. `split` is borrowed from the request.
struct SavedMatches {
  std::string text;  // the query as full-text text, with the person's own addresses
  std::vector<orvel_store::search::Hit> hits;
  bool more = false;
  const orvel_api::list::SavedSplit* split = nullptr;

  // The split's unread conversations in `scope`.
  orvel_core::Result<Keys, Fault> unread(orvel_store::Store& store, std::string_view scope,
                                         const orvel_core::time::LocalClock& clock) const;
};

// "@split:" and the mailbox scope text.
std::string split_scope(std::string_view mailbox);

// The id of the built-in split that takes the facet; Invalid when no section
// of the splits preset takes it.
orvel_core::Result<std::string_view, Fault> builtin(const orvel_store::projection::Facet& facet);

// The conversations matching `text` in `scope` (at most 1000); an empty text
// or one over 1024 bytes matches nothing.
orvel_core::Result<Keys, Fault> search_keys(orvel_store::Store& store, std::string_view scope,
                                            std::string_view text, const orvel_core::time::LocalClock& clock);

// The splits of each key that has a facet in `scope`, by account then id.
orvel_core::Result<std::vector<orvel_api::list::SplitMember>, Fault> membership(
    orvel_store::Store& store, const orvel_store::projection::ListScope& scope,
    const std::vector<orvel_api::list::Key>& keys, const std::vector<SavedMatches>& saved);

// The answer to an InboxSplits request: SplitCounts, SplitMembers or
// SplitPage. `state` is the query threads' change counter (it is folded into
// page cursors); `scope_flag` is what view pages get.
orvel_core::Result<orvel_api::answer::Answer, Fault> inspect(
    orvel_store::Store& store, std::string_view mailbox, const std::vector<orvel_api::list::SavedSplit>& saved,
    const orvel_api::list::SplitRead& read, const orvel_core::time::LocalClock& clock, std::uint64_t revision,
    std::uint64_t state, bool scope_flag);

// The conversations of one split of the mailbox's inbox, for narrowed
// message searches. Invalid for an unknown split.
orvel_core::Result<std::vector<orvel_api::list::Key>, Fault> message_scope(
    orvel_store::Store& store, std::string_view mailbox, std::string_view split,
    const std::vector<orvel_api::list::SavedSplit>& saved, const orvel_core::time::LocalClock& clock);

}  // namespace orvel_engine::list::splits
