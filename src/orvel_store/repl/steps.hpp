#pragma once

// The steps replication is made of, inside the store: the builders that turn
// what a lead holds into items, the seed, and the appliers a follower runs in
// each chunk's write transaction. Each runs on the connection it is given,
// inside a transaction its caller opened; none opens one of its own. Only the
// replication role's operations call them, and their tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_store/repl.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::repl {

// ---- builders (lead; read only) ----

// The Catalog item of the account.
Result<Item> catalog(Connection& conn, std::string_view account);

// The text of the conversation statement: ?1 the account, ?2 the
// conversation id; one row, one column, the conversation's record as JSON,
// NULL when the conversation does not exist.
const std::string& conversation_sql();
// The Conversation item of one conversation, from a statement prepared from
// conversation_sql() (or a variant of it) and reused across a page.
Result<Item> conversation(Statement& statement, std::string_view account, std::string_view id);

// Appends the Sent item of the relayed send `mid`, when it has one.
Result<void> sent_items(Connection& conn, std::string_view account, std::string_view mid, std::vector<Item>& items);
// Appends the items of the outcome of the handed job whose local number is
// `local_j`, when it has one.
Result<void> outcome_items(Connection& conn, std::string_view account, std::string_view local_j,
                           std::vector<Item>& items);

// The text of the moves statement: ?1 the account, ?2 a conversation id,
// ?3 the follower's position; rows (seq, old id, new id) of every rename
// after the position that leads to an entry of the conversation.
std::string_view moves_sql();
// Puts in front of `items` a Rebind item for every rename that `moves`
// finds for a conversation snapshot among them, in log order, so that a
// follower renames its entries before it applies the snapshot.
Result<void> before_snapshot(Statement& moves, std::string_view account, std::uint64_t after,
                             std::vector<Item>& items);

// ---- the seed (lead) ----

// Fills `page`, begun by Replication::page, with the next seed page of the
// account from the handed-back cursor.
Result<Page> seed_page(Connection& conn, std::string_view account, const std::optional<std::string>& resume,
                       std::size_t max_bytes, const SkipBody& skip_body, Page page);

// ---- appliers (follower; inside the chunk's write transaction) ----

// Applies one chunk of a page's items; whether it held a Catalog item.
Result<bool> apply_chunk(Connection& conn, std::string_view account, std::string_view me, bool follower,
                         std::uint64_t term, std::vector<Item> items, Applied& applied);

// Makes the account's conversation tables say what the snapshots say.
Result<void> put_conversations(Connection& conn, std::string_view account,
                               const std::vector<Item::Conversation>& items);

// Settles this server's handed jobs and relayed sends from the lead's items.
Result<void> settle_outcome(Connection& conn, std::string_view account, std::string_view me, bool follower,
                            std::uint64_t term, const std::vector<Item::Outcome>& outcomes);
Result<void> settle_sent(Connection& conn, std::string_view account, std::string_view me, bool follower,
                         const std::vector<Item::Sent>& sends, Applied& applied);

}  // namespace orvel_store::repl
