#pragma once

// IMAP mail in the store: the conversation bookkeeping that follows a message
// leaving or entering a conversation.

#include <string_view>

#include "orvel_store/sql.hpp"

namespace orvel_store::imap {

// Sets the conversation's last_ms to the newest date of its messages outside
// drafts, or of any of its messages when all are drafts; deletes the
// conversation when no message is left. Runs inside the caller's transaction.
Result<void> refresh_group(Connection& conn, std::string_view account,
                           std::string_view conversation);

}  // namespace orvel_store::imap
