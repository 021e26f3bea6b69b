#pragma once

// The work of the control rows that build an engine command or a call of one
// of the service's own routes from their (already checked) arguments. Pure
// functions of the arguments; they read nothing else and cannot fail.

#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/json/value.hpp"

namespace orvel_server::agents {

namespace builders {

// A route call: the method ("GET", "PUT", "POST" or "DELETE"), the path and
// the body (null for none).
struct RouteCall {
  std::string method;
  std::string path;
  orvel_core::json::Value body;
};

// The engine command, in its JSON form, of the row of that name; none for a
// row that builds no engine command.
std::optional<orvel_core::json::Value> engine_command(std::string_view row, const orvel_core::json::Value& arguments);
// The route call of the row of that name; none for a row that calls no route.
std::optional<RouteCall> service_route(std::string_view row, const orvel_core::json::Value& arguments);

}  // namespace builders

namespace setup_controls {
// Exactly 16 bytes, each 0-9 or a-f.
bool path_id(std::string_view text);
}  // namespace setup_controls

namespace account_controls {
// {"AddGoogleClient": {name, source: {"Parts": {client_id, secret}}, domain, api_base: null}}.
orvel_core::json::Value add_google_client(const orvel_core::json::Value& arguments);
}  // namespace account_controls

}  // namespace orvel_server::agents
