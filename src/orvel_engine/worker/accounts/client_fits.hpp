#pragma once

// Which of the person's stored Google clients can serve an address: the
// domain an address belongs to, as the client rules compare it.

#include <optional>
#include <string>
#include <string_view>

namespace orvel_engine::worker::google_clients {

// The part after the last "@", trimmed of white space and trailing dots,
// ASCII lower-cased; none without an "@" or when nothing is left.
std::optional<std::string> domain_of(std::string_view address);

}  // namespace orvel_engine::worker::google_clients
