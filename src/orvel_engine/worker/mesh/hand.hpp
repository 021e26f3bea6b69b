#pragma once

// The peer tasks of handing a follower's queued write jobs to the account's
// lead: a whole batch in one call, or the jobs one at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel_engine/mesh/peers.hpp"
#include "orvel_store/repl.hpp"

namespace orvel_engine::worker {

struct Done;

namespace hand {

// At most this many jobs go in one batch.
inline constexpr std::int64_t kBatch = 200;
// Each call of the lead is bounded by this.
inline constexpr std::chrono::seconds kCall{20};
// After a failed or partly accepted hand-off the next one waits this long.
inline constexpr std::chrono::seconds kPause{2};

// Hands the batch to `lead` in one call; ends with Done::Mesh carrying the
// whole batch and the lead's answer.
boost::asio::awaitable<Done> batch(std::shared_ptr<mesh::Peers> peers, std::string lead, std::string account,
                                   std::vector<orvel_store::repl::HandedJob> jobs, std::uint64_t term,
                                   std::chrono::steady_clock::duration bound = kCall);

// Hands the jobs to `lead` one per call, in order, until one fails; ends
// with Done::Mesh carrying that job and its failure, or no job and an empty
// list when every call went through.
boost::asio::awaitable<Done> singly(std::shared_ptr<mesh::Peers> peers, std::string lead, std::string account,
                                    std::vector<orvel_store::repl::HandedJob> jobs, std::uint64_t term,
                                    std::chrono::steady_clock::duration bound = kCall);

}  // namespace hand

}  // namespace orvel_engine::worker
