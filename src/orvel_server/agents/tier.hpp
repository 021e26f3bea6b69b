#pragma once

// The permission tier an agent needs for an action, lowest first; compared
// by that order. Written in JSON as its lower-case name.

#include <cstdint>
#include <string_view>

namespace orvel_server::agents {

enum class Tier : std::uint8_t { Read, Organize, Send, Manage };
std::string_view tier_name(Tier tier);

}  // namespace orvel_server::agents
