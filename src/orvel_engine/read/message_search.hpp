#pragma once

// The query threads' message search: one page of the messages (or, one per
// conversation, with their list rows) that match a search text.

#include "orvel_api/command/command.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/read/dispatch.hpp"

namespace orvel_engine::read {

// SearchMessages: `MessageHits` with the hits after `after`, the limit
// clamped to 1..201, the rows when `conversations` asks for them, and the
// index backlog. A split to narrow to is not known here yet: Invalid.
Answered message_search(orvel_store::Store& store, const orvel_api::command::SearchMessages& command,
                        const orvel_core::time::LocalClock& clock);

}  // namespace orvel_engine::read
