#pragma once

// The tool catalog the agent client describes and calls: the definitions of
// the MCP tools/list answer, built inside this program (no profile, no
// running service). Controls carry "x-tovra-group" and "x-tovra-tier".

#include <vector>

#include "orvel_core/json/value.hpp"

namespace orvel_server::agents {

// The definitions in catalog order, as tools::list builds them.
std::vector<orvel_core::json::Value> command_catalog();

}  // namespace orvel_server::agents
