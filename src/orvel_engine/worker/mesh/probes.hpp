#pragma once

// The probe tasks of the roles: whether an account's provider answers from
// this server, and whether another server leads an account. Both only
// return their result; the owner applies it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel_engine/mesh/peers.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"
#include "orvel_engine/worker/sync/remote.hpp"

namespace orvel_engine::worker {

struct Done;

namespace probes {

// A reachability probe that has not reached the provider by then failed.
inline constexpr std::chrono::seconds kReachBound{30};
// A peer that has not answered a probe by then does not lead the account.
inline constexpr std::chrono::seconds kProbeBound{10};
// The back-off after failed reachability probes: 10 s, doubling with every
// further failure, at most 300 s.
inline constexpr std::chrono::seconds kReachPause{10};
inline constexpr std::chrono::seconds kReachPauseMost{300};

// The wait before the next reachability probe after `fails` failures in a
// row (at least one).
std::chrono::seconds reach_pause(std::uint32_t fails);

// Reaches the account's provider: the Gmail profile, or an IMAP connection
// with its sign-in, closed again at once. Ends with Done::Mesh carrying
// whether it was reached within `bound`.
boost::asio::awaitable<Done> drive_reach(Remote remote, std::filesystem::path profile, std::string account,
                                         std::uint64_t ticket, std::chrono::steady_clock::duration bound = kReachBound);

// Asks `server` for the account's changes past every position, without
// waiting: a lead answers with an empty page, any other server names the
// lead it knows. Ends with Done::Mesh carrying that lead and its term.
boost::asio::awaitable<Done> probe(std::shared_ptr<mesh::Peers> peers, std::string server, std::string account,
                                   std::chrono::steady_clock::duration bound = kProbeBound);

}  // namespace probes

}  // namespace orvel_engine::worker
