#pragma once

// The claim exchange between two servers: the notice each sends the other
// (its claims on accounts and its list's digest), the check both sides run
// on what the other told, and one exchange with one peer (`tell`). Tasks of
// the service's runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/mesh/claim.hpp"
#include "orvel_engine/mesh/peers.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::peers {

class Peer;

// Most claims one notice may carry.
inline constexpr std::size_t kMostClaims = 64;
// The largest number a claim may carry (2^53).
inline constexpr std::uint64_t kLargestNumber = 9'007'199'254'740'992;
// The longest account id a claim may name, in bytes.
inline constexpr std::size_t kLongestAccount = 64;
// How long one claim call may take.
inline constexpr std::chrono::milliseconds kClaimTime{8'000};

// The body of "/mesh/v1/claim", both ways.
struct Told {
  std::vector<orvel_engine::mesh::Claim> claims;
  std::string list;  // the digest of the sender's list

  static constexpr orvel_core::json::FieldOpts json_fields[] = {
      {"claims", {}, orvel_core::json::Presence::Required},
      {"list", {}, orvel_core::json::Presence::Required},
  };
  bool operator==(const Told&) const = default;
};
ORVEL_RECORD(Told, claims, list)

// A whole body read as a notice (UTF-8, nothing but white space after it).
std::optional<Told> read_told(std::string_view body);

// Checks a peer's claims as a whole; accepted ones are stored on the peer
// and handed to the engine. False when the whole list was refused.
bool take_claims(Core& core, const std::string& sender, const std::vector<orvel_engine::mesh::Claim>& claims);

// Exchanges claims with one peer: the digest of the peer's list. The call
// takes at most `time_limit` (other than the default only in tests).
boost::asio::awaitable<orvel_core::Result<std::string, orvel_engine::mesh::PeerError>> tell(
    std::shared_ptr<Core> core, std::shared_ptr<Peer> peer, std::chrono::milliseconds time_limit = kClaimTime);

}  // namespace orvel_server::mesh::peers
