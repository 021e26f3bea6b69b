#pragma once

// Where this computer listens for the other members: its tailnet address
// and its private LAN addresses, as the `ip` tool lists them ("-4 -o addr
// show"), chosen by the reach settings. Nothing is cached: every question
// runs the tool again.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "orvel_api/mesh_reach.hpp"

namespace orvel_server::mesh::reach {

using Address = boost::asio::ip::address_v4;

// What the listing says of one interface. Flags are only ever set.
struct Interface {
  std::vector<Address> addresses;  // in listing order, repeats kept
  bool up = false;                 // named on an address line
  bool point_to_point = false;     // a line of it carries "peer"
  bool broadcast = false;          // a line of it carries "brd"
  bool operator==(const Interface&) const = default;
};
// By interface name, in byte order.
using Interfaces = std::map<std::string, Interface>;

// The interfaces of the tool's one-line-per-address listing: lines of at
// least four words whose third is "inet" and whose fourth, up to a "/", is
// a dotted IPv4 address; other lines leave no trace.
Interfaces ip_addr(std::string_view listing);

// The private LAN addresses (10/8, 172.16/12, 192.168/16) of the up,
// broadcast, not point-to-point interfaces named "en…", "eth…" or "wl…".
std::vector<Address> lan_addresses(const Interfaces& interfaces);
// The tailnet addresses (100.64.0.0/10) of the up interfaces named
// "utun…" (point-to-point) or "tailscale…" (at least 9 characters).
std::vector<Address> tunnel_addresses(const Interfaces& interfaces);

// This computer's own tailnet addresses as the tailnet's tool says them,
// or none when it says nothing usable. Asked only to choose among several
// tunnel addresses.
using OwnTailnet = std::function<std::optional<std::vector<Address>>()>;

// The addresses to listen on: the tunnel addresses when the tailnet setting
// is on (when there are two or more and `own` says which are this
// computer's, only those, in their order), then the LAN addresses when the
// LAN setting is on. Neither sorted nor made unique.
std::vector<Address> choose(const orvel_api::mesh::Reach& reach, const Interfaces& interfaces,
                            const OwnTailnet& own);

// The listing of this computer's interfaces: "/sbin/ip" when it exists,
// else "ip" on the search path, run in "/" with TAILSCALE_BE_CLI=1, within
// 3 s and at most 4 MiB of output; none when it cannot be run, fails, or
// prints no UTF-8. On the runtime's pool for blocking work.
boost::asio::awaitable<std::optional<Interfaces>> interfaces();

// `choose` over this computer's interfaces; empty when neither setting is
// on (nothing is run then) or the listing fails.
boost::asio::awaitable<std::vector<Address>> system_addresses(orvel_api::mesh::Reach reach);

}  // namespace orvel_server::mesh::reach
