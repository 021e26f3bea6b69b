#include "orvelctl/agent_catalog.hpp"

namespace orvel_server::agents {

std::vector<orvel_core::json::Value> command_catalog() { return {}; }

}  // namespace orvel_server::agents
