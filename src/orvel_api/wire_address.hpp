#pragma once

// Whether a client frame may run on this computer. A frame may name the
// computer it was meant for (`at`); when that is another one, the client's view
// came from elsewhere, and commands that continue from that view (a cursor, a
// revision, a position) or change anything are refused as stale so that the
// client refreshes first. Reads and commands that carry all they need run here.

#include <optional>
#include <string_view>

#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"

namespace orvel_api::wire {

// No fault: the command may run here. Invalid: `at` or `key` is not 1 to 64
// printable ASCII bytes without space. Stale: addressed to another computer
// (or to any while this one has no name yet) and the command's kind, or its
// members, tie it to that computer's view.
std::optional<fault::Fault> misaddressed(std::optional<std::string_view> at, std::optional<std::string_view> key,
                                         std::optional<std::string_view> device, const command::Command& c);

// Only the command's part of the decision: whether it is refused when the
// frame is addressed elsewhere.
bool stale_elsewhere(const command::Command& c);

}  // namespace orvel_api::wire
