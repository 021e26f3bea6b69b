#pragma once

// Reads that run side by side while their results are used in order: the
// message reads of a sweep or a history page. Included only by the walks
// that need it; it keeps Asio's coroutine machinery out of gmail.hpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "orvel_core/task/spawn.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/admission.hpp"

namespace source_gmail {

// Runs `read(i)` for every i below `count`, at most `width` at a time, each
// on a task of its own that carries the caller's request values (lane,
// pacing), and hands every result to `use` in index order. The first failure
// of `use` stops the rest: reads still running are stopped and waited for
// before the failure comes back, so nothing outlives the call.
template <class Read, class Use>
boost::asio::awaitable<SourceResult<void>> in_order(size_t count, size_t width, Read read, Use use) {
  using Output = typename decltype(read(size_t{0}))::value_type;
  const auto ex = co_await boost::asio::this_coro::executor;
  const http::Locals values = co_await http::locals();
  std::deque<orvel_core::task::JoinHandle<Output>> running;
  size_t next = 0;
  auto fill = [&] {
    while (next < count && running.size() < width)
      running.push_back(orvel_core::task::spawn(ex, http::with_locals(values, read(next++))));
  };
  fill();
  std::optional<SourceError> failed;
  while (!running.empty() && !failed) {
    auto joined = co_await running.front().async_join();
    running.pop_front();
    if (!joined) {
      // The read's task was stopped from outside or threw: the runtime is
      // going away or the read is broken; neither is a message's fate.
      failed = SourceError(SourceError::Offline{});
      break;
    }
    fill();
    auto used = co_await use(std::move(*joined));
    if (!used) failed = std::move(used).error();
  }
  for (auto& task : running) task.abort();
  for (auto& task : running) (void)co_await task.async_join();
  if (failed) co_return orvel_core::Err(std::move(*failed));
  co_return SourceResult<void>();
}

}  // namespace source_gmail
