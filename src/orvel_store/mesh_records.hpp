#pragma once

// What this computer keeps of the mesh for its own sends and roles: the
// lead record of an account (who leads it, under which term) and the mark
// of a send the lead has taken over. Owner's writable store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_store/repl/replication.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

// The account's lead record (Replication::led).
Result<std::optional<repl::Led>> led(Store& store, std::string_view account);

// The lead `lead` holds the submission now: it becomes relayed (from held or
// claimed; again when it already is). Invalid "missing sending server" for
// an empty lead, before anything is written; Invalid "send no longer held"
// when the submission was canceled or finished meanwhile, changing nothing.
Result<void> mark_relayed(Store& store, std::int64_t submission, std::string_view lead);

}  // namespace orvel_store
