#pragma once

// Waking the peer listener and waiting for it to be bound, so that another
// computer can reach this one: after an invitation is issued and after a
// join. Any task of the service's runtime.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/mesh/join/refusal.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::join {

inline constexpr std::chrono::seconds kListenerWait{5};

// Wakes the listener to decide again whether it must run, then waits at most
// 5 s for this computer to have an address of its own: "not_reachable", 409,
// when it still has none.
boost::asio::awaitable<std::optional<Refusal>> listening(std::shared_ptr<Core> core);

}  // namespace orvel_server::mesh::join
