#pragma once

// The mail controls' work: each row turns the agent's arguments into one
// engine command, which the engine command road checks, runs and answers.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/controls.hpp"

namespace orvel_server::agents::mail_controls {

// The engine command, as JSON, that the named mail control builds from its
// arguments (each value copied unchanged, an absent one as null); none for
// a name that is no mail control.
std::optional<orvel_core::json::Value> command(std::string_view name, const orvel_core::json::Value& arguments);

// Runs the built command: {"command": built, "confirm": the call's confirm or
// null} through the engine command road.
boost::asio::awaitable<tools::CallResult> run(std::shared_ptr<const http::Served> served,
                                              std::shared_ptr<Agents> agents, tools::Caller caller,
                                              orvel_core::json::Value built, orvel_core::json::Value arguments);

}  // namespace orvel_server::agents::mail_controls
