#pragma once

// Routes: where the connections for the tunnel's host name ("@") and for the
// names one label below it go on this computer, and whether a PROXY header
// is written in front of the forwarded bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/result.hpp"

namespace orlun::protocol::routes {

// The PROXY protocol's text form (V1) or binary form (V2).
enum class ProxyVersion : std::uint8_t { V1, V2 };

struct Route {
  std::string target;  // "host:port", see names::parse_target
  std::optional<ProxyVersion> proxy;  // unset: nothing is written before the bytes
  bool operator==(const Route&) const = default;

  // The route under `name`, checked: the name first, then the target. The
  // error is the text the tunnel refuses to start with.
  static orvel_core::Result<void, std::string> validate(const Route& route, std::string_view name);
};

// Route name to route, ascending by the names' bytes.
using RouteMap = std::map<std::string, Route>;

// "@" (the tunnel's own host name) or a label.
bool valid_route_name(std::string_view name);
// 1 to 63 lowercase ASCII letters, digits and "-", first and last not "-".
bool valid_label(std::string_view label);

}  // namespace orlun::protocol::routes
