#pragma once

#include <string_view>

#include "source_imap/imap.hpp"

namespace source_imap {

// Where `entry` is, with its folder examined: InvalidCheckpoint when the
// folder's UIDVALIDITY is no longer the entry's.
Pending<Location> examined_entry(const Imap& imap, State& state, std::string_view entry);

}  // namespace source_imap
