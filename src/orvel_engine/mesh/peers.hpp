#pragma once

// How the engine reaches the other servers of the person's mesh. The engine
// does not speak the peer protocol: the service implements Peers with its peer
// table and hands it to the engine at start.
//
// Every implementation must behave so:
// - the four remote operations work on the implementation's own runtime; the
//   returned awaitable only waits for that work, so the engine may await it
//   on its own runtime; destroying it (or cancelling its wait) cancels the call;
// - a server id that is not in the peer table is answered at once with
//   Refused, and nothing is sent (a relayed send passed in is dropped);
// - work that ends abnormally before it has an answer gives Unreachable;
// - `changes` asks the peer to wait at most 25 s (a longer wait is cut), and a
//   seed must be 1 to 256 bytes, each 0x21..0x7E, else it is Invalid at once;
// - a peer's not-lead refusal gives NotLead with the lead and term it names;
// - `claim` keeps this server's newest claim per account and nudges every peer
//   when the account had none or the claim changed in any field but `seq`.
// Peers is shared and thread-safe; me, roster, claim and preferred return at
// once, after no more than a short table lookup.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/json/describe.hpp"
#include "orvel_core/result.hpp"
#include "orvel_engine/mesh/claim.hpp"
#include "orvel_mesh/list.hpp"
#include "orvel_store/repl.hpp"

namespace orvel_engine::mesh {

// One server as the peer table sees it.
struct PeerSeen {
  std::string id;
  std::vector<Claim> claims;  // what it last told this server; empty for this server
  // Since the peer table last heard from it; none if it never has, zero for
  // this server.
  std::optional<std::chrono::nanoseconds> quiet;
  // A wall-clock time (ms since the epoch) the peer table keeps for it; for
  // this server the time of the roster call.
  uint64_t at_ms = 0;
  orvel_mesh::list::Kind kind = orvel_mesh::list::Kind::Desktop;
  bool reachable = false;  // always true for this server
  bool operator==(const PeerSeen&) const = default;
};

// Why a call to a peer failed. Which peer answers become Refused, Behind and
// Invalid is the implementation's; the engine only tells the kinds apart.
struct PeerError {
  struct Unreachable {
    static constexpr std::string_view tag = "Unreachable";
    bool operator==(const Unreachable&) const = default;
  };
  struct Refused {
    static constexpr std::string_view tag = "Refused";
    bool operator==(const Refused&) const = default;
  };
  struct NotLead {  // the peer names another lead
    static constexpr std::string_view tag = "NotLead";
    std::string lead;
    uint64_t term;
    bool operator==(const NotLead&) const = default;
  };
  struct Behind {
    static constexpr std::string_view tag = "Behind";
    bool operator==(const Behind&) const = default;
  };
  struct Invalid {
    static constexpr std::string_view tag = "Invalid";
    bool operator==(const Invalid&) const = default;
  };
  using Variant = std::variant<Unreachable, Refused, NotLead, Behind, Invalid>;
  Variant v;

  PeerError() = default;
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  PeerError(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const PeerError&) const = default;
};
ORVEL_SUM(PeerError)
ORVEL_RECORD(PeerError::NotLead, lead, term)

// The answer of a remote operation, awaited on the engine's own runtime.
template <class T>
using Remote = boost::asio::awaitable<orvel_core::Result<T, PeerError>>;

// Arguments of the remote operations are taken by value: the call may start
// only when it is first awaited.
class Peers {
 public:
  virtual ~Peers() = default;

  // This server's id; empty while the computer has no server identity.
  virtual std::string me() = 0;
  // One entry per server in the peer table, by ascending id, then this
  // server's own entry when its own kind is known.
  virtual std::vector<PeerSeen> roster() = 0;
  // The next replication page of `account` after `after` from `server`.
  virtual Remote<orvel_store::repl::Page> changes(std::string server, std::string account, uint64_t after,
                                                  std::optional<std::string> seed,
                                                  std::chrono::nanoseconds wait) = 0;
  // The bytes of one part of one message.
  virtual Remote<std::vector<uint8_t>> body(std::string server, std::string account, std::string entry,
                                            std::string part, uint8_t opened) = 0;
  // Hands write jobs to the lead; the ids of the jobs it took over.
  virtual Remote<std::vector<int64_t>> hand(std::string server, std::string account,
                                            std::vector<orvel_store::repl::HandedJob> jobs) = 0;
  // Relays a frozen send to the lead.
  virtual Remote<orvel_store::repl::RelayAck> relay(std::string server, orvel_store::repl::RelayedSend send) = 0;
  // Publishes one of this server's own claims.
  virtual void claim(Claim claim) = 0;
  // The server the membership list prefers for the account.
  virtual std::optional<std::string> preferred(std::string_view account) = 0;
};

}  // namespace orvel_engine::mesh
