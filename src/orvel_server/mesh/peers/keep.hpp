#pragma once

// Keeping in touch with one peer: one exchange of claims and list digests
// (and of the lists themselves when the digests differ), then a wait of
// 15 s, or a back-off of 1, 2, 4, 8, then 15 s after failures, cut short by
// the peer's nudge. The task runs until its handle in the peer table is
// aborted; it holds the mesh state weakly and ends when the state is gone.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/result.hpp"
#include "orvel_engine/mesh/peers.hpp"

namespace orvel_server::mesh {
class Core;
}

namespace orvel_server::mesh::peers {

class Peer;

inline constexpr std::chrono::seconds kKeepInTouch{15};
inline constexpr std::chrono::seconds kFirstBackOff{1};

// The wait after a failed exchange that waited `back_off`, and the next.
std::chrono::seconds next_back_off(std::chrono::seconds back_off);

// One contact with `peer`.
boost::asio::awaitable<orvel_core::Result<void, orvel_engine::mesh::PeerError>> exchange(
    std::shared_ptr<Core> core, std::shared_ptr<Peer> peer);

// The peer's keep-in-touch task: the first exchange at once, then one after
// each `interval` that followed a good one (other than the default only in
// tests).
boost::asio::awaitable<void> keep_in_touch(std::weak_ptr<Core> core, std::shared_ptr<Peer> peer,
                                           std::chrono::seconds interval = kKeepInTouch);

}  // namespace orvel_server::mesh::peers
