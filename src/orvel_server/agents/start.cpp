#include "orvel_server/agents/start.hpp"

namespace orvel_server::agents {

void start(const std::shared_ptr<const http::Served>&, const std::filesystem::path&) {}

}  // namespace orvel_server::agents
