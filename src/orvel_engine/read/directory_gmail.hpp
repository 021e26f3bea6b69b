#pragma once

// What the directory reads from a Gmail account's stored sync cursors: whether
// the inventory still has its listing to do, and since when the sync front
// still lacks messages. No read fails: an unreadable text counts as its
// question says.

#include <cstdint>
#include <optional>

#include "orvel_store/intake/ingest.hpp"

namespace orvel_engine::read::gmail_cursor {

// True while the main stream's cursor still has its listing of the mailbox
// to do (also for a continuation that does not read).
bool inventory_pending(const orvel_store::Progress& main);

// The floor (Unix milliseconds) of a front walk of the current inventory run
// that has left listed messages unread; none otherwise.
std::optional<std::int64_t> front_missing(const orvel_store::Progress& main,
                                          const orvel_store::Progress& front);

}  // namespace orvel_engine::read::gmail_cursor
