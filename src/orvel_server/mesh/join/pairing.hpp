#pragma once

// Pairing two of the person's computers through an offer. The asking
// computer commits to a nonce, learns the offering computer's pairing id and
// nonce, then reveals its own; both derive the same six digits from the two
// keys and nonces, and the person compares them on both screens. When the
// person confirms on the offering computer, it issues an invitation bound to
// the asking computer's key, which the asking computer receives through its
// long poll and joins with once its own person has confirmed too.
//
// Every pairing lives in the pairing offers (`Offers`), under their lock;
// the mesh state's lock is never taken while it is held. Any thread; the
// asynchronous steps run on the service's task runtime.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvel_api/mesh_pairing.hpp"
#include "orvel_api/mesh_settings.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_server/mesh/join/messages.hpp"
#include "orvel_server/mesh/join/refusal.hpp"

namespace orvel_server::http {
struct Served;
}
namespace orvel_server::mesh {
class Core;
namespace tls {
class Own;
}
}  // namespace orvel_server::mesh

namespace orvel_server::mesh::join {

using Instant = std::chrono::steady_clock::time_point;
using PairingState = orvel_api::mesh::PairingState;

inline constexpr std::chrono::seconds kPairWait{120};  // a waiting pairing's time for its answer
inline constexpr std::chrono::seconds kPairKept{300};  // an ended pairing stays listed this long
inline constexpr std::size_t kMostPairs = 8;           // ended ones included
inline constexpr std::size_t kMostWaitingIncoming = 2;
inline constexpr std::chrono::seconds kPollWait{20};   // the offering side's hold of a long poll
inline constexpr std::chrono::seconds kToldWait{8};    // telling the other side of a pairing taken back

// One pairing on this computer, from either side.
struct Pair {
  // Where the offering computer was reached and its own id for the pairing
  // (asking side only).
  struct Peer {
    boost::asio::ip::tcp::endpoint address;
    std::string pairing;
  };

  std::string name;                   // the other computer's, cleaned
  std::optional<std::string> code;    // the six digits, once known
  std::optional<std::string> invite;  // the invitation link
  std::optional<Peer> peer;
  Instant until;  // waiting: the answer deadline; ended: when it is dropped
  // Moves on every change a waiting peer must see; dropped with the pairing.
  orvel_core::task::WatchSender<std::uint64_t> changes = orvel_core::task::watch<std::uint64_t>(0).first;
  orvel_mesh::identity::Nonce nonce{};  // this computer's
  bool incoming = false;                // the other computer asked through this one's offer
  std::optional<orvel_mesh::Digest> committed;  // offering side, until the asker opens it
  bool confirmed_here = false;
  PairingState state = PairingState::Waiting;
  orvel_mesh::identity::PublicKey key;  // the other computer's

  // Ends the pairing: kept for `kPairKept` from `now`, watchers woken.
  void end(PairingState to, Instant now);
  void bump();
};

// The app's view of a pairing: the code, the seconds left while it waits,
// and the invitation only on the asking side once its person confirmed.
orvel_api::mesh::Pairing said(std::string_view id, const Pair& pair, Instant now);

// ---- the offering side, answering the peer routes ----

// A new waiting pairing for the computer that proved `key` from `caller`,
// which must be a tailnet computer that may hear this one's offer now. The
// same computer's earlier waiting pairing ends as expired.
orvel_core::Result<PairSaid, Refusal> pair_asked(Core& core, const boost::asio::ip::address& caller,
                                                 const orvel_mesh::identity::PublicKey& key,
                                                 const PairAsked& asked);
// The asker reveals its nonce; a nonce that does not match its commitment
// refuses the pairing.
orvel_core::Result<void, Refusal> pair_opened(Core& core, std::string_view id,
                                              const orvel_mesh::identity::PublicKey& key,
                                              const PairOpened& opened);
// The asker took its pairing back: a waiting one ends as expired.
orvel_core::Result<void, Refusal> pair_taken_back(Core& core, std::string_view id,
                                                  const orvel_mesh::identity::PublicKey& key);
// The asker's long poll: the pairing's end as soon as it has one, or
// "waiting" after `hold`.
boost::asio::awaitable<orvel_core::Result<PairEnd, Refusal>> pair_end(std::shared_ptr<Core> core, std::string id,
                                                                      orvel_mesh::identity::PublicKey key,
                                                                      std::chrono::milliseconds hold = kPollWait);

// ---- the person's answers, from the app ----

// The person's answer to a pairing: on the asking side `answer_here`; for
// an incoming pairing (or an unknown id), a confirm issues an invitation
// bound to the asker's key and ends the pairing with it.
boost::asio::awaitable<orvel_core::Result<orvel_api::mesh::Pairing, Refusal>> answer(
    std::shared_ptr<Core> core, std::shared_ptr<const http::Served> served, std::string id, bool confirm);
orvel_core::Result<orvel_api::mesh::Pairing, Refusal> answer_here(Core& core, std::string_view id, bool confirm);

// The asking side's end of a waiting pairing, as its wait task learnt it;
// a received invitation's code is remembered for the join's check. Does
// nothing to a pairing gone or no longer waiting.
void end_pairing(Core& core, std::string_view id, PairingState state, std::optional<std::string> link);

// The pairing's view, or none for an unknown id.
std::optional<orvel_api::mesh::Pairing> pairing(Core& core, std::string_view id);

// Forgets a pairing at once; a waiting one ends as expired first, and the
// offering computer is told when this one asked.
orvel_core::Result<void, Refusal> take_back(Core& core, std::string_view id);

// Tells the offering computer that this one took the pairing back: DELETE
// of its pairing, pinned to its key, once, within 8 s; the outcome is
// dropped. Runs on its own; nobody waits for it.
void tell_taken_back(Core& core, boost::asio::ip::tcp::endpoint peer, std::string pairing,
                     std::shared_ptr<const tls::Own> own, orvel_mesh::identity::PublicKey key);

}  // namespace orvel_server::mesh::join
