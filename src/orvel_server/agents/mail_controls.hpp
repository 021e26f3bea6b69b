#pragma once

// The mail controls' work: each row turns the agent's arguments into one
// engine command, which the engine command road checks, runs and answers.

#include <optional>
#include <string_view>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/controls.hpp"

namespace orvel_server::agents::mail_controls {

// The engine command, as JSON, that the named mail control builds from its
// arguments (each value copied unchanged, an absent one as null); none for
// a name that is no mail control.
std::optional<orvel_core::json::Value> command(std::string_view name, const orvel_core::json::Value& arguments);

}  // namespace orvel_server::agents::mail_controls
