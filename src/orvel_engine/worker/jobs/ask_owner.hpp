#pragma once

// A background task's question to the owner: one push carrying a one-shot
// reply, and the wait for its answer. A closed push channel or a dropped
// reply means the engine is stopping.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_engine/worker/push.hpp"

namespace orvel_engine::worker {

// Sends `make(reply sender)` to the owner and waits for the reply.
template <class T, class Make>
boost::asio::awaitable<orvel_core::Result<T, Fault>> ask_owner(orvel_core::task::Sender<Push>& push, Make make) {
  auto [tx, rx] = orvel_core::task::oneshot<orvel_core::Result<T, Fault>>();
  // Named: GCC 12 frees a temporary argument of a co_await twice.
  Push message(make(std::move(tx)));
  auto sending = push.async_send(std::move(message));
  if (auto sent = co_await std::move(sending); !sent) co_return orvel_core::Err(Fault(Fault::Closed{}));
  auto got = co_await rx.async_wait();
  if (!got) co_return orvel_core::Err(Fault(Fault::Closed{}));
  co_return std::move(*got);
}

}  // namespace orvel_engine::worker
