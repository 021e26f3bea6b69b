#pragma once

// The write-back queue's field writer: a field of a message is "unread",
// "starred" or "box:" followed by a collection id.

#include <string_view>

#include "orvel_store/sql.hpp"

namespace orvel_store::outbox {

// Writes `value` into the stored mailbox tables: a membership is made only
// when both the message and the collection exist. Invalid "unknown field" for
// any other field. Runs inside the caller's transaction.
Result<void> assign(Connection& conn, std::string_view account, std::string_view entry,
                    std::string_view field, bool value);

// Gives the account's message `old_id` the id `new_id` in place: its entries
// row, every row of another table that names it (the account's write jobs
// included), keeping all its data. Foreign keys are checked only when the
// caller's transaction commits; a failure is left for the caller to roll back.
Result<void> rebind(Connection& conn, std::string_view account, std::string_view old_id,
                    std::string_view new_id);

}  // namespace orvel_store::outbox
