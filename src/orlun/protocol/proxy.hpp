#pragma once

// The PROXY protocol header (HAProxy's versions 1 and 2) written in front of
// the bytes forwarded to a route's target, so the target sees the visitor's
// address. The destination is always the unspecified address of the
// visitor's family with port 443.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orlun/protocol/routes.hpp"

namespace orlun::protocol::proxy {

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four
  bool operator==(const Address&) const = default;

  // Dotted decimal, or IPv6 in its compressed form (RFC 5952).
  std::string text() const;
};

struct Peer {
  Address address;
  std::uint16_t port = 0;
  bool operator==(const Peer&) const = default;
};

// The visitor's address of an "open": an IPv4 or IPv6 address alone (port
// 0), "[v6]:port" or "v4:port". An IPv4-mapped IPv6 address becomes IPv4.
std::optional<Peer> parse_peer(std::string_view peer);

// 1 to 5 ASCII digits, at most 65535; no sign.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The header's bytes for a visitor at `peer` that asked for the server name
// `authority`. An unreadable peer gives the unknown-source forms; version 2
// carries the authority when it is 1 to 255 bytes long. Never fails.
std::string header(routes::ProxyVersion version, std::string_view peer, std::string_view authority);

}  // namespace orlun::protocol::proxy
