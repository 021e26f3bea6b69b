#pragma once

// The grading of what an agent asks for: a call of one of the service's own
// routes, a raw engine command by its variant name, the commands that need
// an explicit confirm, and the hiding of secret-looking values in answers.
// Pure functions over fixed tables; any thread.

#include <optional>
#include <string_view>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/tier.hpp"

namespace orvel_server::agents::tiers {

// The tier of a route call; none for a route agents may not call.
std::optional<Tier> route_tier(std::string_view method, std::string_view path);
// The tier of an engine command by its variant name; manage for an unknown one.
Tier command_tier(std::string_view name);
// Whether the command is carried out only with confirm set to true.
bool requires_confirmation(std::string_view name);
// Hides the values of secret-looking members anywhere inside.
void scrub(orvel_core::json::Value& value);
// The variant name of an externally tagged value: a string's own text, or
// the key of an object's one member.
std::optional<std::string_view> variant(const orvel_core::json::Value& value);

}  // namespace orvel_server::agents::tiers
