#pragma once

// The setup tools an agent reaches this computer's service through: any
// engine command by its JSON form (`run_command`), a few of the service's own
// routes over loopback (`service`), and a short picture of what is set up
// (`status`). The command-building and route-building control rows run
// through the first two, so every such call gets the same checks.

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/morvane.hpp"
#include "orvel_api/mesh.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/tier.hpp"

namespace orvel_server::agents::setup {

// Runs the engine command of {"command": C, "confirm": Y} after the command's
// own tier, the confirmation rule and the commands agents may not run. An
// argument error when C is not a command's name or does not read as one.
// `direct`: an agent called the tool itself, so its arguments must also fit
// the tool's published schema (the control rows' calls are checked by theirs).
boost::asio::awaitable<tools::CallResult> run_command(std::shared_ptr<const http::Served> served,
                                                      std::shared_ptr<Agents> agents, tools::Caller caller,
                                                      orvel_core::json::Value arguments, bool direct = false);

// Calls one of the service's own routes, {"method", "path", "body",
// "confirm"}, as the person's local app; always a tool result. `direct` as
// for run_command.
boost::asio::awaitable<orvel_core::json::Value> service(std::shared_ptr<const http::Served> served,
                                                        std::shared_ptr<Agents> agents, tools::Caller caller,
                                                        orvel_core::json::Value arguments, bool direct = false);

// The network, the accounts, the caller's rights, Morvane and the other computers.
// The arguments are read only to hold them to the tool's schema.
boost::asio::awaitable<orvel_core::json::Value> status(std::shared_ptr<const http::Served> served,
                                                       std::shared_ptr<Agents> agents, tools::Caller caller,
                                                       orvel_core::json::Value arguments = orvel_core::json::Value(
                                                           orvel_core::json::Object{}));

// An engine answer as a tool result: {"answer": <its scrubbed wire form>},
// refused when it cannot be written or is over 400,000 bytes of JSON.
orvel_core::json::Value engine_answer(const orvel_api::answer::Answer& answer);
// The refusal for a client that is not allowed the tier.
orvel_core::json::Value denied(const tools::Caller& caller, Tier tier);
// The definitions of status, run_command and service, in that order.
std::vector<orvel_core::json::Value> definitions();

// Removes the members "code" and "invite" everywhere inside.
void hide_pairing(orvel_core::json::Value& value);

// The rows of the status answer.
orvel_core::json::Value account_row(const orvel_api::accounts::Account& account);
orvel_core::json::Value morvane_row(const orvel_api::answer::Morvane& morvane);
orvel_core::json::Value mac_row(const orvel_api::mesh::ServerView& server, std::string_view self);

// The outcome of one loopback route call: the status and the body, or none
// when the service did not answer.
struct Routed {
  unsigned status = 0;
  std::string body;
};
// One request to 127.0.0.1:port as the local app (the secret as bearer
// token), the body sent as JSON when given; blocking, 30 seconds at most for
// each step.
std::optional<Routed> route(std::uint16_t port, std::string_view secret, std::string_view method,
                            std::string_view path, const std::optional<std::string>& body);

}  // namespace orvel_server::agents::setup
