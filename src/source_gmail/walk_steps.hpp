#pragma once

// Steps the sync walks share: reads that run side by side while their
// results are used in order (the message reads of a sweep, a relisting, a
// history page or a batch), one page of the message list, and taking in a
// stored message read again. Included only by the walks and the batch reads;
// it keeps Asio's coroutine machinery out of gmail.hpp.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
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

namespace in_order_detail {

// The reads of one read_in_order call, shared by its lanes. Every lane runs
// on the calling task's executor, whose steps never overlap, so no lock.
template <class Got>
struct Window {
  Window(const boost::asio::any_io_executor& ex, size_t count, size_t width)
      : count(count), width(width), ready(count), opened(ex, boost::asio::steady_timer::time_point::max()) {}
  const size_t count;
  const size_t width;
  size_t next = 0;  // the next read to start
  size_t head = 0;  // the next result to hand on
  std::vector<std::optional<Got>> ready;  // results in, not handed on yet
  bool handing = false;                   // a lane is handing results on
  std::optional<SourceError> failed;      // what `use` failed with
  std::exception_ptr broke;               // what `use` threw
  // Never expires: cancelling it wakes the lanes that wait for a place.
  boost::asio::steady_timer opened;
};

// One lane: starts the next read while the window has a place, keeps its
// result, and hands on every result that is next in order, one lane at a
// time. True when the lane ends the call (a failure of `use`), which stops
// the reads of the other lanes.
template <class Got, class Read, class Use>
boost::asio::awaitable<bool> lane(Window<Got>& w, Read& read, Use& use) {
  namespace asio = boost::asio;
  const auto state = co_await asio::this_coro::cancellation_state;
  while (!w.failed && !w.broke && w.next < w.count) {
    if (w.next >= w.head + w.width) {
      co_await w.opened.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const size_t i = w.next++;
    Got got = co_await read(i);
    w.ready[i].emplace(std::move(got));
    if (w.handing) continue;  // the lane handing on takes this one too
    w.handing = true;
    while (w.head < w.count && w.ready[w.head]) {
      const size_t at = w.head;
      Got taken = std::move(*w.ready[at]);
      w.ready[at].reset();
      SourceResult<void> used;
      try {
        used = co_await use(at, std::move(taken));
      } catch (...) {
        // Stopped from outside: the lane ends like a read that throws.
        if (state.cancelled() != asio::cancellation_type::none) throw;
        w.broke = std::current_exception();
      }
      if (!w.broke && !used) w.failed = std::move(used).error();
      if (w.failed || w.broke) {
        w.opened.cancel();
        co_return true;
      }
      ++w.head;
      w.opened.cancel();
    }
    w.handing = false;
  }
  co_return false;
}

// Stops the other lanes once one lane ends the call or throws.
struct EndsTheCall {
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& thrown, bool ended) const {
    return thrown || ended ? boost::asio::cancellation_type::terminal : boost::asio::cancellation_type::none;
  }
};

}  // namespace in_order_detail

// Runs `read(i)` for every i below `count` on the calling task's executor
// (so every read keeps the task's request lane and pacing), at most `width`
// under way: ordered buffering, so a result that comes in early keeps its
// place until the results before it are handed on, and the next read starts
// as soon as a place is free. Every result goes with its index to `use` in
// index order. The first failure of `use` ends the call and drops the reads
// still under way; what `use` throws is thrown again once they are gone. A
// read that throws ends the call as Offline: the read's machinery broke, not
// the message. Nothing outlives the call.
template <class Read, class Use>
boost::asio::awaitable<SourceResult<void>> read_in_order(size_t count, size_t width, Read read, Use use) {
  namespace asio = boost::asio;
  namespace d = in_order_detail;
  if (count == 0) co_return SourceResult<void>();
  width = std::max<size_t>(width, 1);
  using Got = typename decltype(read(size_t{0}))::value_type;
  const auto ex = co_await asio::this_coro::executor;
  d::Window<Got> w(ex, count, width);
  using Op = decltype(asio::co_spawn(ex, d::lane(w, read, use), asio::deferred));
  std::vector<Op> lanes;
  const size_t n = std::min(width, count);
  lanes.reserve(n);
  for (size_t k = 0; k < n; ++k) lanes.push_back(asio::co_spawn(ex, d::lane(w, read, use), asio::deferred));
  auto [order, thrown, ended] = co_await asio::experimental::make_parallel_group(std::move(lanes))
                                    .async_wait(d::EndsTheCall(), asio::use_awaitable);
  if (w.broke) std::rethrow_exception(w.broke);
  if (w.failed) co_return orvel_core::Err(std::move(*w.failed));
  for (const auto& e : thrown)
    if (e) co_return orvel_core::Err(SourceError(SourceError::Offline{}));
  if (w.head != count) co_return orvel_core::Err(SourceError(SourceError::Offline{}));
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
