#include "orvelctl/agent_catalog.hpp"

#include "orvelctl/agent_tools.hpp"

namespace orvel_server::agents {

std::vector<orvel_core::json::Value> command_catalog() { return tools::list(); }

}  // namespace orvel_server::agents
