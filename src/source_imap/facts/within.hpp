#pragma once

// Runs one piece of work under a time limit. For the probe's .cpp files
// only: it brings in Asio's parallel group.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

namespace source_imap::facts {

// True when `work` ended within `limit`; else it is cancelled (and waited
// for) and false comes back.
inline boost::asio::awaitable<bool> within(std::chrono::milliseconds limit,
                                           boost::asio::awaitable<void> work) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  auto [order, thrown, expired] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(work), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)expired;
  if (order[0] == 1) co_return false;
  if (thrown) std::rethrow_exception(thrown);
  co_return true;
}

}  // namespace source_imap::facts
