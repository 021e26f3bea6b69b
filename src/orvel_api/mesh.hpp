#pragma once

// The mesh of the person's computers as the application shows it: its
// servers and how to reach them, the paired devices, and each mail account's
// standing on each server.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_api/mesh_reach.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::mesh {

enum class ServerKind : uint8_t { Desktop, Portable };
BOOST_DESCRIBE_ENUM(ServerKind, Desktop, Portable)

enum class ServerState : uint8_t { Here, Connected, Unreachable, Removed };
BOOST_DESCRIBE_ENUM(ServerState, Here, Connected, Unreachable, Removed)

// One of the person's computers running the service.
struct ServerView {
  std::string id;
  std::string name;
  ServerKind kind = ServerKind::Desktop;
  std::string key;  // its public key as text
  std::string version;
  uint32_t protocol = 0;
  ServerState state = ServerState::Unreachable;
  std::optional<int64_t> seen_ms;  // none when never heard from
  std::vector<Address> addresses;
  bool operator==(const ServerView&) const = default;
};
ORVEL_RECORD(ServerView, id, name, kind, key, version, protocol, state, seen_ms, addresses)

// A paired device key.
struct DeviceView {
  std::string id;
  std::string name;
  std::string key;
  std::string added_by;  // the server that added it
  int64_t added_ms = 0;
  std::optional<int64_t> removed_ms;  // none while live
  bool operator==(const DeviceView&) const = default;
};
ORVEL_RECORD(DeviceView, id, name, key, added_by, added_ms, removed_ms)

enum class Role : uint8_t { Lead, Follow };
BOOST_DESCRIBE_ENUM(Role, Lead, Follow)

// Progress of a follower's first copy of an account.
struct Copying {
  uint64_t done = 0;
  uint64_t of = 0;
  bool operator==(const Copying&) const = default;
};
ORVEL_RECORD(Copying, done, of)

// An account's standing on one server.
struct Standing {
  std::string server;
  Role role = Role::Follow;
  bool signed_in = false;
  uint64_t seq = 0;        // its position in the account's change feed
  int64_t behind_ms = 0;   // how far its copy lags
  std::optional<Copying> copying;  // this server's own standing only
  bool operator==(const Standing&) const = default;
};
ORVEL_RECORD(Standing, server, role, signed_in, seq, behind_ms, copying)

struct AccountView {
  std::string id;
  std::string kind;     // empty when the catalog has no such account
  std::string address;  // empty when none is recorded
  std::optional<std::string> lead;  // the leading server
  uint64_t term = 0;
  std::vector<Standing> servers;  // this server's own first
  bool operator==(const AccountView&) const = default;
};
ORVEL_RECORD(AccountView, id, kind, address, lead, term, servers)

// The snapshot of the mesh. `this_` is the key "self".
struct MeshView {
  std::string mesh;
  uint64_t revision = 0;
  std::string this_;  // this server's id
  std::vector<ServerView> servers;
  std::vector<AccountView> accounts;
  std::vector<DeviceView> devices;
  std::optional<std::string> removed_by;  // left out when absent

  // The view shown to a viewer on another computer: every loopback address
  // removed, by its `via` alone; nothing else changes.
  static MeshView without_loopback(MeshView view);

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"this_", "self"}, {"removed_by", {}, orvel_core::json::Presence::Auto, orvel_core::json::Omit::WhenNone}};
  bool operator==(const MeshView&) const = default;
};
ORVEL_RECORD(MeshView, mesh, revision, this_, servers, accounts, devices, removed_by)

// Whether two snapshots say the same for publishing: the moment a server
// that is here or connected was last heard from does not count; that of an
// unreachable server does, as does everything else.
bool same(const MeshView& a, const MeshView& b);

// A device's sign-in as the key sign-in answers report it; only written.
struct SignedInDevice {
  std::string id;    // the sign-in record's id
  std::string name;
  uint64_t created_ms = 0;
  uint64_t seen_ms = 0;
  uint64_t expires_s = 0;
  std::string kind;  // the sign-in store's word: "loopback_cookie", "remote_cookie" or "token"
  std::optional<std::string> by;  // written as null when none
  bool operator==(const SignedInDevice&) const = default;
};
ORVEL_RECORD(SignedInDevice, id, name, created_ms, seen_ms, expires_s, kind, by)

}  // namespace orvel_api::mesh

template <>
inline constexpr std::array<std::string_view, 2> orvel_core::json::enum_texts<orvel_api::mesh::ServerKind> = {
    "desktop", "portable"};
template <>
inline constexpr std::array<std::string_view, 4> orvel_core::json::enum_texts<orvel_api::mesh::ServerState> = {
    "here", "connected", "unreachable", "removed"};
template <>
inline constexpr std::array<std::string_view, 2> orvel_core::json::enum_texts<orvel_api::mesh::Role> = {
    "lead", "follow"};
