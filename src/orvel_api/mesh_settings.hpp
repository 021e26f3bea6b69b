#pragma once

// What the desktop application asks of the mesh through the local service:
// this computer's name among the person's servers, which server leads an
// account, which servers stay when one is removed, the offering windows and
// the answer to a pairing; and where a pairing stands. Each body is one JSON
// object; keys of other names are skipped.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_api::mesh {

// The name this computer goes by: asked for, or as stored after cleaning.
struct MeshName {
  std::string name;
  bool operator==(const MeshName&) const = default;
};
ORVEL_RECORD(MeshName, name)

// The server that should lead an account; none (absent or null) asks for no
// preferred server.
struct Prefer {
  std::optional<std::string> server;
  bool operator==(const Prefer&) const = default;
};
ORVEL_RECORD(Prefer, server)

// The servers that are to stay when a server is removed (absent: none; null
// refused). A request without a body is not the same as an empty list.
struct RemoveServer {
  std::vector<std::string> keep;

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"keep", {}, orvel_core::json::Presence::Defaulted}};
  bool operator==(const RemoveServer&) const = default;
};
ORVEL_RECORD(RemoveServer, keep)

// Opens a route's offering window for 60 seconds from now, or closes it.
struct OfferingRequest {
  bool open = false;
  bool operator==(const OfferingRequest&) const = default;
};
ORVEL_RECORD(OfferingRequest, open)

// The person's answer to a pairing after comparing its code.
struct PairingAnswer {
  bool confirm = false;
  bool operator==(const PairingAnswer&) const = default;
};
ORVEL_RECORD(PairingAnswer, confirm)

// Where a pairing stands: waiting for an answer within its deadline,
// confirmed, refused, or run out of time.
enum class PairingState : uint8_t { Waiting, Confirmed, Refused, Expired };
BOOST_DESCRIBE_ENUM(PairingState, Waiting, Confirmed, Refused, Expired)

}  // namespace orvel_api::mesh

template <>
inline constexpr std::array<std::string_view, 4> orvel_core::json::enum_texts<orvel_api::mesh::PairingState> = {
    "waiting", "confirmed", "refused", "expired"};
