#pragma once

// Steps the sync walks share: reads that run side by side while their
// results are used in order (the message reads of a sweep, a relisting or a
// history page), one page of the message list, and taking in a stored
// message read again. Included only by the walks; it keeps Asio's coroutine
// machinery out of gmail.hpp.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source_gmail/gmail.hpp"

namespace source_gmail {

// Runs `read(i)` for every i below `count`, `width` at a time on the calling
// task's executor (so every read keeps the task's request lane and pacing),
// and hands every result with its index to `use` in index order once its
// group is in. The
// first failure of `use` ends the call; every read of a group has finished
// by then, so nothing outlives the call. A read that throws ends the call as
// Offline: the read's machinery broke, not the message.
template <class Read, class Use>
boost::asio::awaitable<SourceResult<void>> read_in_order(size_t count, size_t width, Read read, Use use) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, read(size_t{0}), asio::deferred));
  for (size_t from = 0; from < count; from += width) {
    const size_t n = std::min(width, count - from);
    std::vector<Op> ops;
    ops.reserve(n);
    for (size_t i = from; i < from + n; ++i) ops.push_back(asio::co_spawn(ex, read(i), asio::deferred));
    auto [order, thrown, got] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& e : thrown)
      if (e) co_return orvel_core::Err(SourceError(SourceError::Offline{}));
    for (size_t i = 0; i < n; ++i) {
      auto used = co_await use(from + i, std::move(got[i]));
      if (!used) co_return orvel_core::Err(std::move(used).error());
    }
  }
  co_return SourceResult<void>();
}

// One page of messages.list: `size` ids at most, spam and trash included,
// of `label` (none: all mail), from page token `page`; `answer_limit` bytes.
Pending<Listing> list_messages(http::Api& api, std::optional<std::string_view> label,
                               const std::optional<std::string>& page, uint64_t size,
                               uint64_t answer_limit);

// A stored message read again, taken in: its state when read (counted fresh
// above `floor`), its removal when gone, and when unreadable its placeholder
// under the labels it is stored with, so it stays filed where it was.
boost::asio::awaitable<SourceResult<void>> settle_reread(Gmail& gmail, Entries& entries,
                                                         std::string message,
                                                         std::optional<std::string> thread, Got got,
                                                         std::optional<uint64_t> floor,
                                                         std::optional<std::string> generation,
                                                         std::vector<Change>& changes);

}  // namespace source_gmail
