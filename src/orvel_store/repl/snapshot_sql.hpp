#pragma once

// What of the conversation statement the follower reuses to read
// its own copy in the same shape as the lead's snapshots.

#include <string>
#include <string_view>

namespace orvel_store::repl {

// The argument list of the json_object that the conversation statement makes
// of each entry: the entry record of the row `e` of `entries`.
std::string_view entry_object_sql();

// The conversation statement reading the follower's copies of the lead's
// label echo rows (peer_label_seen, peer_label_due) in place of its own, so
// that a follower's record compares with the lead's snapshot like for like.
const std::string& local_conversation_sql();
// The entry record of one entry of the account (?1) by its id (?2),
// wherever it is filed, read the same way.
const std::string& local_entry_sql();

}  // namespace orvel_store::repl
