#pragma once

// One page of a mailbox list view. The whole list is first laid out as a plan
// from the day tallies alone; only the conversations inside the page's window
// are then fetched and summarised. Totals, positions and cursors count rows
// of the whole plan, so a client knows the list's full length from its first
// page. Runs on a query thread inside one read snapshot; writes nothing and
// keeps nothing between calls.

#include <cstdint>

#include "orvel_api/fault.hpp"
#include "orvel_api/list_page.hpp"
#include "orvel_api/list_view.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/time.hpp"
#include "orvel_store/store.hpp"

namespace orvel_api::answer {
struct Answer;  // answer/answer.hpp; only view_answer's callers need it whole
}

namespace orvel_engine::list {

// The page of `query` at the snapshot's projection `revision`, as `clock`
// shows it. `flat` (the split inbox reader's pages) shows a tab's
// conversations as one run; `scope_flag` is set on the resolved scope for the
// store's slot queries. Cursors: "date:{ms}" opens the list at a time,
// "offset:{row}" at a row, "page:{revision}:{epoch}:{row}" continues a listing
// of the same revision and epoch. Stale when the read model moved on from a
// cursor or from what the tallies promised; Invalid for malformed cursors,
// presets without pages and scopes that name no shown mailbox.
orvel_core::Result<orvel_api::list::ListPage, orvel_api::fault::Fault> view_page(
    orvel_store::Store& store, const orvel_api::list::ViewQuery& query,
    const orvel_core::time::LocalClock& clock, std::uint64_t revision, bool flat, bool scope_flag);

// The read dispatcher's answer to the view command: the page as the answer
// View, never flat; `fresh_pending` is the query thread's scope flag.
orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault> view_answer(
    orvel_store::Store& store, const orvel_api::list::ViewQuery& query,
    const orvel_core::time::LocalClock& clock, std::uint64_t revision, bool fresh_pending);

}  // namespace orvel_engine::list
