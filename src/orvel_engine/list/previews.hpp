#pragma once

// Two companions of list pages that work on one stack of a view without
// building a page: the preview of a stack's newest conversations, and the
// conversations a list action's target stands for. Both resolve the scope
// and its tallies as a page does, so a stack means the same conversations in
// the list, in its preview and in an action on it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/fault.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/list_summary.hpp"
#include "orvel_api/list_target.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::list {

// At most this many conversations are previewed.
inline constexpr std::uint64_t kMaxPreview = 12;

// The scope text of a route: "@inboxes", "@starred" or the mailbox text.
std::string scope_name(const orvel_core::list::Route& route);

struct Preview {
  std::vector<orvel_api::list::Summary> members;  // newest first
  std::uint64_t total = 0;                        // the whole stack's
};

// The newest conversations of the stacked section `stack` of `view`, at the
// snapshot's `revision` (Stale when the view asks for another one), as the
// current clock shows them. Query thread, inside its read snapshot.
orvel_core::Result<Preview, orvel_api::fault::Fault> preview(
    orvel_store::Store& store, const orvel_api::list::ViewQuery& view, std::string_view stack,
    std::uint64_t limit, std::uint64_t revision, bool scope_flag);

// The conversations a list action applies to: a thread's own key, or every
// conversation of the stack's kinds in the view's scope. Owner thread, on the
// writable store, before the edit that uses them.
orvel_core::Result<std::vector<orvel_api::list::Key>, orvel_api::fault::Fault> targets(
    orvel_store::Store& store, const orvel_api::list::Target& target, const orvel_api::list::ViewQuery& view,
    const orvel_core::time::LocalClock& clock);

}  // namespace orvel_engine::list
