#pragma once

// Records of the accounts' state that the engine publishes.

#include <cstdint>

#include <boost/describe/enum.hpp>

namespace orvel_api::accounts {

// The kind of network path the computer is on, as the platform's network watch
// reports it. In JSON the name as a string (or an object whose one member, the
// name, is null).
enum class NetworkPath : uint8_t { Unknown, Offline, Metered, Constrained, Unmetered };
BOOST_DESCRIBE_ENUM(NetworkPath, Unknown, Offline, Metered, Constrained, Unmetered)

}  // namespace orvel_api::accounts
