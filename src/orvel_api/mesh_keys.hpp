#pragma once

// The bodies and answers of the routes by which a paired device signs in
// with its key, registers a key and connects through a pairing link, and by
// which a server joins a mesh from an invitation. The readers check form and
// presence only; the routes check lengths, alphabets and ids afterwards.
// Every base64 text here is base64url without padding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel_api/mesh.hpp"
#include "orvel_core/json/describe.hpp"

namespace orvel_api::mesh {

// Asks for a challenge to sign in with the key of `device` (a device id).
struct ChallengeRequest {
  std::string device;
  bool operator==(const ChallengeRequest&) const = default;
};
ORVEL_RECORD(ChallengeRequest, device)

// A nonce for the device's session proof, made by the server `server`.
struct Challenge {
  std::string nonce;  // 32 bytes, base64url
  std::string server;
  uint64_t expires_in = 0;  // seconds the nonce stays usable
  bool operator==(const Challenge&) const = default;
};
ORVEL_RECORD(Challenge, nonce, server, expires_in)

// The signed session proof over the challenge's server, the Host header and
// the nonce; all three required.
struct KeySessionRequest {
  std::string device;
  std::string nonce;
  std::string signature;  // DER, base64url
  bool operator==(const KeySessionRequest&) const = default;
};
ORVEL_RECORD(KeySessionRequest, device, nonce, signature)

// A new session for a device that proved its key.
struct KeySession {
  std::string token;
  uint64_t expires = 0;  // the session's end, in seconds since the epoch
  SignedInDevice device;
  bool operator==(const KeySession&) const = default;
};
ORVEL_RECORD(KeySession, token, expires, device)
// The debug text hides the token.
void json_debug(std::string& out, const KeySession& s);

// A key a signed-in device registers, with its key claim signed; absent and
// null both mean no signature.
struct DeviceKey {
  std::string key;
  std::optional<std::string> signature;
  bool operator==(const DeviceKey&) const = default;
};
ORVEL_RECORD(DeviceKey, key, signature)

// The body a browser or device may send when it redeems a pairing code: the
// name it gives itself (absent: empty) and, for a device, its public key and
// the signature that proves it holds the key.
struct ConnectRequest {
  std::string device;
  std::optional<std::string> key;
  std::optional<std::string> signature;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"device", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const ConnectRequest&) const = default;
};
ORVEL_RECORD(ConnectRequest, device, key, signature)

// Joining a mesh from an invitation link; `use_theirs` (absent: empty, null
// refused) names the accounts whose copy on the other computer is to be used
// in place of this server's own.
struct JoinRequest {
  std::string invite;
  std::vector<std::string> use_theirs;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"use_theirs", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const JoinRequest&) const = default;
};
ORVEL_RECORD(JoinRequest, invite, use_theirs)

}  // namespace orvel_api::mesh
