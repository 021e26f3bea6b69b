#pragma once

// The invitation link that brings another of the person's computers into a
// mesh: "orvel://join/" and the unpadded URL-safe base64 of a compact JSON
// object holding the mesh id, the inviting server's settled record, the
// addresses it listens at, a one-time pairing code and the time after which
// the invitation is no longer accepted. A link is at most 16384 bytes.
// Issuing the code, the clock and the routes are the mesh service's. Pure;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_mesh/list/records.hpp"

namespace orvel_mesh::invite {

struct Invite {
  // "m_" and 16 lower-case hex digits.
  std::string mesh;
  // The inviting server as its list settles it.
  list::Server server;
  // Where the invited server can reach the inviting one.
  std::vector<std::string> addresses;
  // The one-time pairing code the invited server presents when it asks to
  // join.
  std::string code;
  // Unix time in seconds after which the invitation is refused.
  std::uint64_t expires_s = 0;

  // The link; empty when the invitation fails `invitation_ok` or the link
  // would be longer than 16384 bytes.
  static std::string encode(const Invite& invite);
  // The invitation of a link, with white space around it allowed; none for
  // anything but a well-formed link of the current form that passes
  // `invitation_ok`. Texts over 16384 bytes are refused before trimming.
  static std::optional<Invite> decode(std::string_view text);

  bool operator==(const Invite&) const = default;
};

// The JSON object of a link. Every member is required; others are refused.
struct Wire {
  std::uint8_t v = 0;
  std::string mesh;
  list::Server server;
  std::vector<std::string> addresses;
  std::string code;
  std::uint64_t expires_s = 0;

  static constexpr bool json_deny_unknown = true;
};
ORVEL_RECORD(Wire, v, mesh, server, addresses, code, expires_s)

// A mesh id of its form; a good inviting server (and, when it founded the
// mesh, the one whose id the mesh id carries); at most 16 good addresses; a
// code of 1 to 64 letters, digits, "-" and "_"; an expiry other than 0.
bool invitation_ok(const Invite& invite);

}  // namespace orvel_mesh::invite
