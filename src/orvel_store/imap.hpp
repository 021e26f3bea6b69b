#pragma once

// IMAP mail in the store: threading a message into its conversation by its
// aliases, folding an entry stored under its older location id into its
// current one, and the conversation bookkeeping that follows a message leaving
// or entering a conversation. All run inside the caller's transaction on the
// writable connection.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_store/sql.hpp"

namespace orvel_store::imap {

// Puts the message stored under `conversation` into the conversation its
// aliases (reply-graph keys and subject aliases) lead to, merging the
// conversations they join, and records the aliases for later messages.
Result<void> link(Connection& conn, std::string_view account, std::string_view conversation,
                  const std::vector<std::string>& aliases);

// When an entry is stored under `location` itself (the older form of IMAP
// entry ids), moves what hangs on it to `entry` and deletes it.
Result<void> fold_legacy_location(Connection& conn, std::string_view account,
                                  std::string_view location, std::string_view entry);

// Sets the conversation's last_ms to the newest date of its messages outside
// drafts, or of any of its messages when all are drafts; deletes the
// conversation when no message is left. Runs inside the caller's transaction.
Result<void> refresh_group(Connection& conn, std::string_view account,
                           std::string_view conversation);

// The account's own addresses for threading: its address, then its IMAP user
// name when that is an address.
Result<std::vector<std::string>> own_addresses(Connection& conn, std::string_view account);

// The trimmed, lower-cased addresses of the senders and recipients of the
// conversation's messages, without the empty ones and `own` (already trimmed
// and lower-cased).
Result<std::set<std::string>> participants(Connection& conn, std::string_view account,
                                           std::string_view conversation,
                                           const std::vector<std::string>& own);

}  // namespace orvel_store::imap
