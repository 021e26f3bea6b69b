#pragma once

// What agents see of the desktop actions: list_actions, the action list the
// application draws, and set_actions, which only clears the person's actions
// (actions are installed by the person in actions.json).

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"
#include "orvel_server/agents/call.hpp"

namespace orvel_server::agents::actions {

// list_actions and set_actions, in that order; the tool list completes them.
std::vector<orvel_core::json::Value> definitions();

// Replaces every action of the person and answers like list_actions; a text
// is an argument failure.
boost::asio::awaitable<orvel_core::Result<orvel_core::json::Value, std::string>> set_actions(
    std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents, tools::Caller caller,
    orvel_core::json::Value arguments);

// Whether the name is one of the two action tools.
bool is_action_tool(std::string_view name);
// The dispatcher's part for the action tools: its checks, then the tool.
boost::asio::awaitable<tools::CallResult> call(std::shared_ptr<const http::Served> served,
                                               std::shared_ptr<Agents> agents, tools::Caller caller,
                                               std::string name, orvel_core::json::Value arguments);

}  // namespace orvel_server::agents::actions
