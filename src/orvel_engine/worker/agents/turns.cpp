// The turns of mail classification by the agent server, and the release of
// mail held back for its verdicts. That classification is not built yet:
// no turn is ever due and nothing is held, so these do nothing (connecting
// to the agent server works).

#include "orvel_engine/worker/agents/agent_link.hpp"

namespace orvel_engine::worker {

using orvel_core::Result;

std::optional<Instant> AgentLink::open_due() const { return std::nullopt; }

boost::asio::awaitable<void> AgentLink::open_turn(std::optional<std::chrono::milliseconds> grace, bool after_head) {
  (void)grace;
  (void)after_head;
  co_return;
}

bool AgentLink::reading_ahead(const std::string& account) const {
  (void)account;
  return false;
}

Result<void, Fault> AgentLink::open_apply() {
  // Mail is held back for the agent server's verdicts only while it
  // classifies mail; nothing is held without it.
  return {};
}

}  // namespace orvel_engine::worker
