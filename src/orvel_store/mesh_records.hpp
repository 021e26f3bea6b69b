#pragma once

// What this computer keeps of the mesh for its own sends and roles: the
// lead record of an account (who leads it, under which term) and the mark
// of a send the lead has taken over. Owner's writable store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_store/store.hpp"

namespace orvel_store {

namespace repl {

// The lead record of one account, from `mesh_account`.
struct Led {
  std::uint64_t term = 0;
  std::string server;  // the leading server's id
  bool operator==(const Led&) const = default;
};

}  // namespace repl

// The account's lead record; none when it has none. A negative stored term
// is no record: the read fails.
Result<std::optional<repl::Led>> led(Store& store, std::string_view account);

// The lead `lead` holds the submission now: it becomes relayed (from held or
// claimed; again when it already is). Invalid "missing sending server" for
// an empty lead, before anything is written; Invalid "send no longer held"
// when the submission was canceled or finished meanwhile, changing nothing.
Result<void> mark_relayed(Store& store, std::int64_t submission, std::string_view lead);

}  // namespace orvel_store
