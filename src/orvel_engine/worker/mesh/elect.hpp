#pragma once

// The lead election: for one account, whether this server leads its mailbox,
// follows another server, or waits. `decide` is a pure rule over what this
// server knows of itself (Here) and of every other server of the roster
// (Other); the roles tick builds both, calls it once per watched account and
// acts on the outcome. Around it: how the Other records are built from the
// roster and the claims heard, and which claims carry a term above the
// highest one this server has on record.
//
// Servers converge on the claim of the best-ranked fresh lead. A server
// takes the lead from a live lead only when it ranks better and has caught
// up with it (or the live lead is not ready), and takes a mailbox nobody
// leads after a wait that grows by kRankStep for every better-ranked server
// that is ready. Every term taken is above every term known.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_engine/mesh/claim.hpp"
#include "orvel_engine/mesh/handle.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"
#include "orvel_store/repl/replication.hpp"

namespace orvel_engine::worker::roles {

using Duration = std::chrono::steady_clock::duration;

// A lead claim not refreshed for this long no longer counts as live.
inline constexpr std::chrono::seconds kLiveLead{90};
// Before this long since the settle mark nobody is replaced and a stored
// lead is still followed.
inline constexpr std::chrono::seconds kSettled{30};
// The extra wait for every better-ranked ready server.
inline constexpr std::chrono::seconds kRankStep{5};
// The wall clock is trusted over the monotonic one only this close to it.
inline constexpr std::int64_t kWallTrustMs = 10'000;

// One other server of the roster, as one decision sees it.
struct Other {
  Duration quiet{};    // since this server last heard from it
  Duration led_ago{};  // since it was last known to hold a live lead claim here
  std::string server;
  std::optional<mesh::Claim> claim;  // its claim for the account, when admitted
  bool portable = false;
  bool operator==(const Other&) const = default;
};

// This server, for one account.
struct Here {
  std::optional<std::uint64_t> lead_term;  // while its side leads, the term
  Duration up{};                           // since the settle mark
  std::string me;
  std::optional<orvel_store::repl::Led> led;  // the stored lead record
  // The lead this server's copy follows and its last applied position.
  std::optional<std::pair<std::string, std::uint64_t>> position;
  bool signed_in = false;
  bool reachable = false;  // a reachability probe from here succeeded since the last wake
  bool fed = false;        // the copy is level with its lead, or needs none
  bool restored = false;
  bool online = false;
  bool settling = false;
  std::optional<bool> portable;  // this server's own kind, when it is in the roster
};

struct Decision {
  struct Lead {
    std::uint64_t term = 0;
    bool operator==(const Lead&) const = default;
  };
  struct Follow {
    std::string server;
    std::uint64_t term = 0;
    bool operator==(const Follow&) const = default;
  };
  struct Wait {
    bool operator==(const Wait&) const = default;
  };
  using Variant = std::variant<Lead, Follow, Wait>;
  Variant v;

  Decision() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Decision(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Decision&) const = default;
};

// The rule. `others` are in roster order, which breaks the ties between
// equal ranks; `preferred` is the server the person prefers for the account.
Decision decide(const Here& here, const std::vector<Other>& others, const std::optional<std::string>& preferred);

// What the Other records are built from besides the roster and the claims.
struct OthersInput {
  std::string_view account;
  const Side* side = nullptr;  // the account's side, if it has one
  std::uint64_t term_cap = 0;
  Instant now;
  std::int64_t wall_ms = 0;
  Instant started;  // when the role state was made
};

// One Other per roster entry (all other servers, in roster order) except
// those the side knows to hold another mailbox under this account id. A
// claim is admitted only when it names its own server and its term is within
// the cap.
std::vector<Other> build_others(const OthersInput& in, const std::vector<mesh::PeerSeen>& roster,
                                const std::map<mesh::Told::HeardKey, mesh::Heard>& heard);

// A claim whose term is above the term cap.
struct HigherTerm {
  std::string server;
  std::uint64_t term = 0;
  bool signed_in = false;
  bool operator==(const HigherTerm&) const = default;
};

// The claims of the other servers for the account, each naming its own
// server, with a term above `cap`: highest term first, equal terms in roster
// order.
std::vector<HigherTerm> higher_terms(std::string_view account, const std::vector<mesh::PeerSeen>& roster,
                                     const std::map<mesh::Told::HeardKey, mesh::Heard>& heard, std::uint64_t cap);

// The term of a lead state; none for Unknown.
std::optional<std::uint64_t> term_of(const LeadState& lead);

}  // namespace orvel_engine::worker::roles
