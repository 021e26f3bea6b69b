#pragma once

// Two planners of the folder pass, each run with the session lock held on a
// connection that has the folder examined:
// - the recent window: the first pass over a large folder of which nothing
//   is stored brings the last 21 days first, newest first;
// - the full inventory: every UID of the folder, read by windows of sequence
//   numbers, compared with what the store holds.

#include <cstdint>
#include <optional>
#include <string_view>

#include "source_imap/imap.hpp"

namespace source_imap {

// Sequence numbers one inventory command covers at most.
inline constexpr uint32_t kInventoryWindow = 512;
// Searches per chunk before the rest of it is read by position.
inline constexpr uint32_t kInventorySearches = 20;
// Commands per chunk, position reads included, before the rest of it is
// left unread and the inventory recorded as not adding up.
inline constexpr uint32_t kInventoryCommands = 64;
// Plans of at most this many messages are fetched in UID order.
inline constexpr std::size_t kUnorderedPlan = 64;

// The plan of the last 21 days, or none (declined: the folder is read
// whole). `exists` is this pull's EXISTS.
Pending<std::optional<Plan>> recent_plan(const Imap& imap, State& state, std::string_view folder,
                                         uint32_t uidvalidity, uint32_t exists);

// The plan of the full inventory: new UIDs to fetch, removals of stored
// messages the folder no longer holds, or a recorded problem when the
// server's answers do not add up (then nothing is removed).
Pending<Plan> inventory_plan(const Imap& imap, State& state, std::string_view folder, uint32_t uidvalidity,
                             uint32_t exists);

}  // namespace source_imap
