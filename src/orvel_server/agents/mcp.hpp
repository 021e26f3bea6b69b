#pragma once

// The service's MCP endpoint for AI agents: JSON-RPC 2.0 over POST /mcp, one
// JSON answer per request, in the session versions (initialize, then the
// session id in Mcp-Session-Id) and the stateless one (the version in
// params._meta, repeated in request headers). GET /mcp offers no stream;
// DELETE /mcp ends a session.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/value.hpp"
#include "orvel_server/http/message.hpp"
#include "orvel_server/http/served.hpp"

namespace orvel_server::agents {
struct Agents;
}

namespace orvel_server::agents::mcp {

inline constexpr std::string_view kStateless = "2026-07-28";
inline constexpr std::string_view kDefaultVersion = "2025-11-25";
inline constexpr std::array<std::string_view, 4> kVersions = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"};
inline constexpr std::size_t kBodyLimit = 4'194'304;
inline constexpr std::chrono::seconds kBodyTime{30};
extern const std::string_view kInstructions;

// The handlers over a given agents state (none: not started yet).
boost::asio::awaitable<http::Answer> post(std::shared_ptr<const http::Served> served,
                                          std::shared_ptr<Agents> agents, http::Request request);
http::Answer other();
boost::asio::awaitable<http::Answer> end(std::shared_ptr<const http::Served> served,
                                         std::shared_ptr<Agents> agents, http::Request request);

orvel_core::json::Value server_info(const http::Served& served);
orvel_core::json::Value capabilities();
http::Answer unsupported(const orvel_core::json::Value& id, const orvel_core::json::Value& requested);
http::Answer answer(bool stateless, const http::Served& served, const orvel_core::json::Value& id,
                    orvel_core::json::Value result);
http::Answer failure(unsigned status, const orvel_core::json::Value& id, int code, std::string_view message);
// None when the headers agree with a stateless request, else its 400 answer.
std::optional<http::Answer> disagree(const http::Headers& headers, const orvel_core::json::Value& id,
                                     std::string_view method, const orvel_core::json::Value& params);
// Whether a header equals the text, a "=?base64?...?=" value decoded first.
bool header_equals(const http::Headers& headers, std::string_view name, std::string_view text);

}  // namespace orvel_server::agents::mcp
