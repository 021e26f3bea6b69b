#pragma once

// Carrying out one control row for one agent client: the client's tier, the
// confirmation of a destructive row and the arguments against the row's
// input schema, then the row's own work.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/tools.hpp"

namespace orvel_server::agents::catalog {

// A tool result (success or refusal), or the call failure of arguments that
// do not fit the row's schema.
boost::asio::awaitable<tools::CallResult> call(std::shared_ptr<const http::Served> served,
                                               std::shared_ptr<Agents> agents, tools::Caller caller,
                                               const Spec& row, orvel_core::json::Value arguments);

}  // namespace orvel_server::agents::catalog
