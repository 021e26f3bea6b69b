#pragma once

// Where the service starts its agents: the agent protocol server, its
// clients' file and the hooks. The agents are not built yet, so starting them
// has nothing to do.

#include <filesystem>
#include <memory>

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::agents {

void start(const std::shared_ptr<const http::Served>& served, const std::filesystem::path& profile);

}  // namespace orvel_server::agents
