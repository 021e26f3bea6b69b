#pragma once

// Reading a route's target, and choosing a route by the TLS server name a
// visitor asked for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlun::protocol::names {

struct Target {
  std::string host;  // without square brackets; not resolved, not checked as a name
  std::uint16_t port = 0;  // 1 to 65535
  bool operator==(const Target&) const = default;
};

// "host:port", split at the last colon; "[v6]:port" for a bracketed host.
// Nothing when either part is unusable.
std::optional<Target> parse_target(std::string_view target);

// The route name that `server_name` selects under the tunnel's `host_name`:
// "@" for the host name itself, the label (lower case) for a name one label
// below it, nothing otherwise. Letter case does not matter.
std::optional<std::string> route_for_sni(std::string_view server_name, std::string_view host_name);

}  // namespace orlun::protocol::names
