#pragma once

// The pieces of the conversation statement that the follower reuses to read
// its own copy in the same shape as the lead's snapshots.

#include <string_view>

namespace orvel_store::repl {

// The argument list of the json_object that the conversation statement makes
// of each entry: the entry record of the row `e` of `entries`.
std::string_view entry_object_sql();

}  // namespace orvel_store::repl
