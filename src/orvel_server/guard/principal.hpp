#pragma once

// Who is asking the service, and for which of its addresses.
// Shared by the front door, which decides them, and the hub, which schedules
// and answers by them.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace orvel_server::guard {

// For whom a request is addressed: the service's loopback address, the
// tunnel's public host, a host name the person allowed, or a mesh listen
// address, with the authority text the guard accepted ("127.0.0.1:49731").
struct Host {
  enum class Kind { Local, Tunnel, Allowed, Mesh };
  Kind kind = Kind::Local;
  std::string text;

  bool operator==(const Host&) const = default;
};

// Who is asking. Devices and peers carry their id; the other two kinds
// carry nothing. Only the local application is local.
struct Principal {
  enum class Kind { Local, Password, Device, Peer };
  Kind kind = Kind::Local;
  std::string id;  // the device record's id, or the peer's id; empty otherwise

  static Principal local() { return {Kind::Local, {}}; }
  static Principal password() { return {Kind::Password, {}}; }
  static Principal device(std::string id) { return {Kind::Device, std::move(id)}; }
  static Principal peer(std::string id) { return {Kind::Peer, std::move(id)}; }

  bool is_local() const { return kind == Kind::Local; }
  bool operator==(const Principal&) const = default;
};

// What a principal stood on when admitted: who, for which host, and
// the password generation read before the principal was decided.
struct Standing {
  Principal principal;
  Host host;
  std::uint64_t generation = 0;

  bool operator==(const Standing&) const = default;
};

}  // namespace orvel_server::guard

template <>
struct std::hash<orvel_server::guard::Principal> {
  std::size_t operator()(const orvel_server::guard::Principal& p) const noexcept {
    return std::hash<std::string>{}(p.id) * 31 + static_cast<std::size_t>(p.kind);
  }
};
