#include "orvelctl/agents/agent_catalog.hpp"

#include "orvelctl/agents/agent_tools.hpp"

namespace orvel_server::agents {

std::vector<orvel_core::json::Value> command_catalog() { return tools::list(); }

}  // namespace orvel_server::agents
