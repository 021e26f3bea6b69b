#pragma once

// The one way the agent tools run an engine command: handed to the hub as
// the local application's one command with one reply, and awaited. No time
// limit of its own; a caller that stops waiting leaves the command running.

#include <boost/asio/awaitable.hpp>

#include "orvel_api/answer/answer.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"

namespace orvel_server::hub {
class Hub;
}

namespace orvel_server::agents {

using Asked = orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault>;

// The engine's answer or fault; Closed when the hub has gone.
boost::asio::awaitable<Asked> ask(const hub::Hub& hub, orvel_api::command::Command command);

}  // namespace orvel_server::agents
