#pragma once

// An engine command run for the mesh's own steps (listing accounts, looking
// for unsent work, giving accounts up after a join): handed to the service's
// hub as one command with one reply, counted against no asker, and awaited.
// No time limit of its own.

#include <boost/asio/awaitable.hpp>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::mesh::join {

using Local = orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault>;

// The engine's answer or fault; Closed when the service has no hub or the
// hub has gone. `served` outlives the call.
boost::asio::awaitable<Local> local(const http::Served& served, orvel_api::command::Command command);

}  // namespace orvel_server::mesh::join
