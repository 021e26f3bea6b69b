#pragma once

// A value that rides along with a task's executor, so that every coroutine
// the task runs can read it without its callers passing it down. A nested
// setting of the same kind replaces the outer one rather than stacking on it.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel_core::task {

namespace detail {

// The task's executor with the value beside it. Everything an executor is
// asked is answered by the one inside; the value only rides along.
template <class T>
struct Carrier {
  boost::asio::any_io_executor inner;
  std::shared_ptr<const T> value;

  template <class F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
  }
  friend bool operator==(const Carrier& a, const Carrier& b) noexcept {
    return a.inner == b.inner && a.value == b.value;
  }
  friend bool operator!=(const Carrier& a, const Carrier& b) noexcept { return !(a == b); }

  template <class P>
    requires boost::asio::can_query<const boost::asio::any_io_executor&, const P&>::value
  decltype(auto) query(const P& p) const {
    return boost::asio::query(inner, p);
  }
  template <class P>
    requires boost::asio::can_require<const boost::asio::any_io_executor&, const P&>::value
  Carrier require(const P& p) const {
    return Carrier{boost::asio::any_io_executor(boost::asio::require(inner, p)), value};
  }
  template <class P>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const P&>::value
  Carrier prefer(const P& p) const {
    return Carrier{boost::asio::any_io_executor(boost::asio::prefer(inner, p)), value};
  }
};

}  // namespace detail

// The value of kind T the running task carries; none when it carries none.
template <class T>
boost::asio::awaitable<std::optional<T>> carried() {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  if (const auto* carrier = ex.target<detail::Carrier<T>>()) co_return *carrier->value;
  co_return std::nullopt;
}

// Runs `work` with `value` carried, on the caller's executor.
template <class T>
boost::asio::awaitable<void> run_carrying(std::shared_ptr<const T> value, boost::asio::awaitable<void> work) {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  if (const auto* carrier = ex.target<detail::Carrier<T>>()) ex = carrier->inner;
  boost::asio::any_io_executor carrying(detail::Carrier<T>{std::move(ex), std::move(value)});
  co_await boost::asio::co_spawn(carrying, std::move(work), boost::asio::use_awaitable);
}

}  // namespace orvel_core::task
