#include "orvel_server/agents/catalog.hpp"

#include "orvel_server/agents/tools.hpp"

namespace orvel_server::agents {

std::vector<orvel_core::json::Value> command_catalog() { return tools::list(); }

}  // namespace orvel_server::agents
