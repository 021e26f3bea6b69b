#pragma once

// The peer tasks of reading through the lead, and the bound every call to a
// peer runs under.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvel_api/fault.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/mesh/peers.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"

namespace orvel_engine::worker {

struct Done;

namespace follow {

// The fault a failed peer call gives the requests that waited for it.
orvel_api::fault::Fault peer_fault(const mesh::PeerError& error);

// A peer call that has not answered within `bound` is cancelled and counts
// as Unreachable; so does one that ended abnormally.
template <class T>
boost::asio::awaitable<orvel_core::Result<T, mesh::PeerError>> within(mesh::Remote<T> call,
                                                                       std::chrono::steady_clock::duration bound) {
  namespace task = orvel_core::task;
  auto ex = co_await boost::asio::this_coro::executor;
  auto handle = task::spawn(ex, std::move(call));
  auto got = co_await task::select(task::join(handle), task::sleep_for(bound));
  if (got.index() == 1) {
    handle.abort();
    co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
  }
  auto joined = std::move(std::get<0>(got));
  if (!joined) co_return orvel_core::Err(mesh::PeerError(mesh::PeerError::Unreachable{}));
  co_return std::move(*joined);
}

// Asks `lead` for `part` of the opening's message; ends with Done::Mesh
// carrying the read's result.
boost::asio::awaitable<Done> lead_read(std::shared_ptr<mesh::Peers> peers, std::string lead, OpeningKey key,
                                       std::string part);

}  // namespace follow

}  // namespace orvel_engine::worker
