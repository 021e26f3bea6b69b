#pragma once

// How the person's servers reach one another: one way to reach a server
// (`Address`), this computer's choice of networks for the link between
// servers (`Reach`) and what its peer listener listens on (`Reached`); the
// classification of an address text a server announces, and the cleaning of
// a name for display. Pure; any thread.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::mesh {

// What kind of address it is.
enum class Via : uint8_t { Loopback, Tailnet, Lan, Tunnel };
BOOST_DESCRIBE_ENUM(Via, Loopback, Tailnet, Lan, Tunnel)

// What a client can trust a connection to the address by: the computer
// itself, the server's mesh key, or a certificate issued for the host name.
enum class Trust : uint8_t { Local, Key, Web };
BOOST_DESCRIBE_ENUM(Trust, Local, Key, Web)

struct Address {
  Via via = Via::Loopback;
  std::string url;
  Trust trust = Trust::Local;
  bool operator==(const Address&) const = default;
};
ORVEL_RECORD(Address, via, url, trust)

// Which networks this computer uses for the link between servers; both
// members are required.
struct Reach {
  bool tailnet = false;
  bool lan = false;
  bool operator==(const Reach&) const = default;
};
ORVEL_RECORD(Reach, tailnet, lan)

// The stored settings and the socket addresses the peer listener listens on
// now, in its own order ("192.168.1.5:49733", "[fe80::1]:49733").
struct Reached {
  bool tailnet = false;
  bool lan = false;
  std::vector<std::string> listening;
  bool operator==(const Reached&) const = default;
};
ORVEL_RECORD(Reached, tailnet, lan, listening)

// The address an announced text names, or none. Only "wss://" texts count:
// an IPv4 address and port of 1024 or above in 100.64.0.0/10 (tailnet) or in
// a private range (lan), trusted by the mesh key; or a host name of
// lower-case labels whose last label holds a letter, reached through the
// tunnel and trusted by its certificate. Never gives a loopback address:
// that one is made directly for this computer's own entry.
std::optional<Address> address(std::string_view text);

// A name as it is shown: the control and invisible format characters
// dropped, the first 64 characters kept, white space trimmed at both ends;
// "Computer" when nothing is left.
std::string clean(std::string_view name);

}  // namespace orvel_api::mesh

template <>
inline constexpr std::array<std::string_view, 4> orvel_core::json::enum_texts<orvel_api::mesh::Via> = {
    "loopback", "tailnet", "lan", "tunnel"};
template <>
inline constexpr std::array<std::string_view, 3> orvel_core::json::enum_texts<orvel_api::mesh::Trust> = {
    "local", "key", "web"};
