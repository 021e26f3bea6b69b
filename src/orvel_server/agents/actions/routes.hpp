#pragma once

// The service's side of the desktop actions: the list the application draws
// its buttons from, and the run of one pressed action on the conversations it
// was pressed on. Each request loads actions.json afresh.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/actions/actions.hpp"
#include "orvel_server/http/message.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::agents {
struct Agents;
}

namespace orvel_server::agents::actions {

// What pressing the action needs of the agent server while it is not connected.
inline constexpr std::string_view kConnectFirst = "Connect Morvane with \"orvelctl control connect_morvane\" first.";

// Whether the agent server is connected; false when the engine can't say.
boost::asio::awaitable<bool> connected(std::shared_ptr<const http::Served> served);

// One row of the action list.
orvel_core::json::Value row(const Action& action, bool builtin, bool connected);

// {"actions":[built-in rows, then the person's],"problem":...}.
boost::asio::awaitable<orvel_core::json::Value> view(std::shared_ptr<const http::Served> served,
                                                     std::shared_ptr<Agents> agents);

// "action|{id}|" and 16 hexadecimal digits of fresh random bytes; none when
// the system gives no random bytes.
std::optional<std::string> press_key(std::string_view id);

// GET /api/agents/actions.
boost::asio::awaitable<http::Answer> list_route(std::shared_ptr<const http::Served> served,
                                                std::shared_ptr<Agents> agents, http::Request request);
// POST /api/agents/actions/{id}/run.
boost::asio::awaitable<http::Answer> run_route(std::shared_ptr<const http::Served> served,
                                               std::shared_ptr<Agents> agents, http::Request request,
                                               std::string id);

}  // namespace orvel_server::agents::actions
