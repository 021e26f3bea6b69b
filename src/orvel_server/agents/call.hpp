#pragma once

// Running one agent tool: the dispatcher of MCP tools/call and the forms of
// a tool's answer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/json/value.hpp"
#include "orvel_core/result.hpp"

namespace orvel_server::http {
struct Served;
}

namespace orvel_server::agents {

struct Agents;

namespace tools {

// Who calls: the registry id of the client the request named (empty when it
// named none) and the registry's name for it.
struct Caller {
  std::string id;
  std::string name;
};

// A call that produced no tool result: an unknown tool, or a message the
// agent is shown as the JSON-RPC error.
struct CallError {
  bool unknown = false;
  std::string message;
};
using CallResult = orvel_core::Result<orvel_core::json::Value, CallError>;

// Runs the named tool with its arguments (always an object).
boost::asio::awaitable<CallResult> call(std::shared_ptr<const http::Served> served, std::shared_ptr<Agents> agents,
                                        Caller caller, std::string name, orvel_core::json::Value arguments);

// {"content":[{"type":"text","text":<value as JSON>}],"isError":false,"structuredContent":value}.
orvel_core::json::Value ok(const orvel_core::json::Value& value);
// {"content":[{"type":"text","text":text}],"isError":true}.
orvel_core::json::Value refusal(std::string_view text);
// "Invalid arguments for {tool}; see its input schema.": the words for
// arguments that do not fit the schema a tool publishes.
std::string invalid_arguments(std::string_view tool);
// The sentence an agent is shown for an engine fault.
std::string fault_words(const orvel_api::fault::Fault& fault);
// Unix milliseconds as "YYYY-MM-DDTHH:MM:SSZ" in UTC, rounded toward the past.
std::string iso(std::int64_t ms);

}  // namespace tools
}  // namespace orvel_server::agents
