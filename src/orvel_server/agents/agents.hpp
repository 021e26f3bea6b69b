#pragma once

// The agents' process-wide state: the profile, the client registry, the MCP
// sessions and what runs a tool call. Set once when the service starts its
// agents and kept until the process ends; every agent handler and tool
// reaches it through `current()`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_server/agents/call.hpp"
#include "orvel_server/agents/clients.hpp"
#include "orvel_server/agents/desktop_preferences.hpp"
#include "orvel_server/agents/native_controls.hpp"
#include "orvel_server/agents/sessions.hpp"
#include "orvel_server/http/router.hpp"

namespace orvel_server::agents {

struct Agents {
  // Runs one tool call; tools::call unless a test puts another in its place.
  using Dispatch = std::function<boost::asio::awaitable<tools::CallResult>(
      std::shared_ptr<const http::Served>, std::shared_ptr<Agents>, tools::Caller, std::string,
      orvel_core::json::Value)>;

  std::filesystem::path profile;
  clients::Clients clients;
  mcp::Sessions sessions;
  std::shared_ptr<desktop_preferences::Preferences> preferences;
  std::shared_ptr<native_controls::Desktop> desktop;
  std::chrono::milliseconds tool_limit{120'000};
  Dispatch dispatch;

  // A fresh state over the profile's files, with tools::call as its dispatch.
  static std::shared_ptr<Agents> make(const std::filesystem::path& profile);
};

// The state the service started with; none before `start`.
std::shared_ptr<Agents> current();

// Builds the agents' state and keeps it; a second start in one process
// keeps the first state. Never fails.
void start(const std::shared_ptr<const http::Served>& served, const std::filesystem::path& profile);

// The agents' routes, merged into the service's route table.
std::vector<http::Route> routes();

// The handlers of the person's view of the agents and of the client rights,
// over a given state (none answers 404).
boost::asio::awaitable<http::Answer> agents_get(std::shared_ptr<const http::Served> served,
                                                std::shared_ptr<Agents> agents, http::Request request);
boost::asio::awaitable<http::Answer> client_put(std::shared_ptr<const http::Served> served,
                                                std::shared_ptr<Agents> agents, http::Request request,
                                                std::string id);
boost::asio::awaitable<http::Answer> client_delete(std::shared_ptr<const http::Served> served,
                                                   std::shared_ptr<Agents> agents, http::Request request,
                                                   std::string id);

// The body of a rights change: each right given, or absent when left as it is.
struct Allow {
  std::optional<bool> send;
  std::optional<bool> manage;
};
std::optional<Allow> read_allow(std::string_view body);

}  // namespace orvel_server::agents
