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
// Points the drafts that continue or stand for the message `old_id` at `new_id`.
Result<void> move_draft_links(Connection& conn, std::string_view account, std::string_view old_id,
                              std::string_view new_id);
// Removes the rows kept by a message id without a foreign key to follow
// (verdicts, server attachments, label echoes), for an entry that is gone.
Result<void> forget_loose_rows(Connection& conn, std::string_view account, std::string_view entry);
Result<void> rebind(Connection& conn, std::string_view account, std::string_view old_id,
                    std::string_view new_id);

}  // namespace orvel_store::outbox
