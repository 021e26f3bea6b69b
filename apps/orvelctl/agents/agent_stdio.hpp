#pragma once

// The standard-input bridge: an agent that speaks MCP over standard input and
// output reaches the MCP endpoint of the service running on the same
// profile. Each input line is one JSON-RPC message, posted as it stands to
// the service's "POST /mcp"; each answer is written as one line. The bridge
// keeps the session that initialize opened and reopens it by itself when the
// service has forgotten it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_core/json/value.hpp"
#include "orvel_server/agents/clients.hpp"

namespace orvel_server::agents::stdio {

// Exit statuses: 0 when standard input ends or fails, 2 for a refused
// client id.
int run(const std::filesystem::path& profile);
int run_as(const std::filesystem::path& profile, std::string_view client);

// How long one forwarding may look for a running service.
struct Limits {
  std::chrono::milliseconds deadline{10000};
};
// The bridge over the given streams; `client` absent runs it without one.
int bridge(const std::filesystem::path& profile, const std::optional<std::string>& client, std::istream& in,
           std::ostream& out, std::ostream& err, Limits limits = {});

// What initialize negotiated, as later requests carry it.
struct Session {
  std::optional<std::string> saved_initialize;
  std::optional<std::string> id;
  std::optional<std::string> version;
};
// The extra request headers for one message, and the session id put among
// them.
struct Headers {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::string> session_id;
};
Headers message_headers(const orvel_core::json::Value& message, const Session& session);

// A chunked HTTP/1.1 body decoded; none when its coding is broken.
std::optional<std::string> unchunk(std::string_view bytes);
// "result" -> "protocolVersion" of a JSON body, when it is a string.
std::optional<std::string> negotiated(std::string_view body);

}  // namespace orvel_server::agents::stdio
