#pragma once

// The entries of a mesh's membership list and the rules each must meet on its
// own. Five kinds are signed by a server: a server of the mesh, a paired
// device key, the facts a server states about itself, a member taken out and
// a server preferred for a mail account; a tombstone keeps the id and key of
// a removed member and is not signed. The JSON written for a body is exact
// (compact, fields in declared order, minimal escaping): it is the text a
// signature covers. Reading takes fields in any order and refuses a missing,
// repeated or unknown one; it judges no rule. Also here: display names, the
// addresses a server may be reached at, device ids and the servers a
// removal keeps. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_mesh/identity.hpp"

namespace orvel_mesh::list {

using identity::PublicKey;
using identity::ServerId;

// The kind of computer a server runs on, as the signed membership list says.
enum class Kind : uint8_t { Desktop, Portable };
BOOST_DESCRIBE_ENUM(Kind, Desktop, Portable)

// A server of the mesh, signed by the server of `added_by`; the founding
// server names itself there.
struct ServerBody {
  ServerId id;
  std::string name;
  Kind kind = Kind::Desktop;
  PublicKey key;
  ServerId added_by;
  std::int64_t added_ms = 0;

  static constexpr bool json_deny_unknown = true;
  bool operator==(const ServerBody&) const = default;
};
ORVEL_RECORD(ServerBody, id, name, kind, key, added_by, added_ms)

// A paired device key, signed by the server of `added_by`. Its id has no
// prefix.
struct DeviceBody {
  std::string id;
  std::string name;
  PublicKey key;
  ServerId added_by;
  std::int64_t added_ms = 0;

  static constexpr bool json_deny_unknown = true;
  bool operator==(const DeviceBody&) const = default;
};
ORVEL_RECORD(DeviceBody, id, name, key, added_by, added_ms)

// What the server of `id` states about itself, signed by it. A new statement
// carries the counter of the one it replaces plus one.
struct FactsBody {
  ServerId id;
  std::uint64_t counter = 0;
  std::string name;
  std::vector<std::string> addresses;
  std::string version;
  std::uint32_t protocol = 0;

  static constexpr bool json_deny_unknown = true;
  bool operator==(const FactsBody&) const = default;
};
ORVEL_RECORD(FactsBody, id, counter, name, addresses, version, protocol)

// A server or device taken out by the server of `by`, which keeps the
// servers of `keep` in the mesh.
struct RemovalBody {
  std::string id;
  ServerId by;
  std::vector<ServerId> keep;
  std::int64_t at_ms = 0;

  static constexpr bool json_deny_unknown = true;
  bool operator==(const RemovalBody&) const = default;
};
ORVEL_RECORD(RemovalBody, id, by, keep, at_ms)

// The server the server of `by` prefers for a mail account; none preferred
// when `server` is absent (written as null, read from null or a missing
// field).
struct PreferBody {
  std::string account;
  std::optional<ServerId> server;
  ServerId by;
  std::int64_t at_ms = 0;

  static constexpr bool json_deny_unknown = true;
  bool operator==(const PreferBody&) const = default;
};
ORVEL_RECORD(PreferBody, account, server, by, at_ms)

// A removed server or device whose key stays known. Not signed.
struct Tombstone {
  std::string id;
  PublicKey key;

  static constexpr bool json_deny_unknown = true;
  bool operator==(const Tombstone&) const = default;
};
ORVEL_RECORD(Tombstone, id, key)

// Whether `text` is "s_" and 16 lower-case hex digits.
bool is_server_id(std::string_view text);

// The id of the device holding `key`: the first 8 bytes of the SHA-256 of
// its 65 bytes, as 16 lower-case hexadecimal digits.
std::string device_id(const PublicKey& key);

// 1 to 64 characters, none of them a control character.
bool name_ok(std::string_view name);

// A display name made of any text: control characters dropped, white space
// trimmed from both ends, the first 64 characters kept (the cut is not
// trimmed again); "Unnamed server" when nothing is left. Always passes
// `name_ok`.
std::string clean_name(std::string_view raw);

// An address a server may be reached at: an IPv4 address or a bracketed IPv6
// address with a port, none of them zero, or an "https://" or "wss://" URL
// with a host name or IPv4 host, an optional port and a plain path (no query,
// no fragment, ASCII only).
bool address_ok(std::string_view address);

// The id is the device id of the key, the name passes `name_ok` and the
// voucher has the server id form.
bool device_body_ok(const DeviceBody& body);

// A counter above 0, a good name, at most 16 good addresses and a version of
// at most 32 characters without control characters. The id is judged by the
// list as a whole.
bool facts_body_ok(const FactsBody& body);

// The removed id is a server or device id, the remover a server id, and
// `keep` holds at most 64 distinct server ids.
bool removal_body_ok(const RemovalBody& body);

// An account of 1 to 128 characters without control characters, and server
// ids where server ids belong.
bool prefer_body_ok(const PreferBody& body);

// The id is the server id or the device id of the key.
bool tombstone_ok(const Tombstone& tombstone);

// The ids of `keep` in ascending byte order, each once.
std::vector<std::string> normalized_keep(std::span<const ServerId> keep);

// The servers a removal keeps: its `keep` and its remover.
std::set<std::string> keep_set(const RemovalBody& removal);

// The servers that every one of `removals` keeps; empty for no removals.
std::set<std::string> common_keep(std::span<const RemovalBody> removals);

}  // namespace orvel_mesh::list

template <>
inline constexpr std::array<std::string_view, 2> orvel_core::json::enum_texts<orvel_mesh::list::Kind> = {
    "desktop", "portable"};
