#pragma once

// A pool for blocking work (file copies, credential reads, connects): at
// most `max_threads` threads, started when work arrives and nobody is idle,
// each ending after `keep_alive` without work. Threads carry the given name.

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "orvel_core/task/oneshot.hpp"

namespace orvel_core::task {

// Names the calling thread (Linux keeps 15 bytes; longer names are cut at a
// character boundary).
void set_thread_name(std::string_view name);
std::string thread_name();

struct BlockingOptions {
  std::size_t max_threads = 2;
  std::chrono::milliseconds keep_alive{2000};
  std::string name = "orvel-blocking";
};

class BlockingPool {
 public:
  using Job = std::packaged_task<void()>;

  explicit BlockingPool(BlockingOptions options);
  // Refuses new work, drops work not yet started, and waits for what runs.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the pool is shut down, or no thread exists and none could be
  // started; the job is then dropped unrun.
  bool submit(Job job);
  void shutdown();
  // Drops the work not yet started and waits for what runs, as shutdown
  // does, but keeps taking new work: for a caller that must know no earlier
  // work still uses what it is about to close.
  void settle();

  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

namespace detail {
template <class R>
using BlockingOutcome = std::variant<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;
}

// Runs fn on the pool and resumes the coroutine with its result (an exception
// fn throws is thrown here). Cancelling the waiting coroutine does not stop fn.
// A pool that refuses the work makes this throw operation_aborted.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<detail::BlockingOutcome<R>>();
  bool taken = pool.submit(BlockingPool::Job([tx = std::move(tx), fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        tx.send(detail::BlockingOutcome<R>(std::in_place_index<0>));
      } else {
        tx.send(detail::BlockingOutcome<R>(std::in_place_index<0>, fn()));
      }
    } catch (...) {
      tx.send(detail::BlockingOutcome<R>(std::in_place_index<1>, std::current_exception()));
    }
  }));
  if (!taken) throw boost::system::system_error(asio::error::operation_aborted);
  auto r = co_await rx.async_wait();
  if (!r) throw boost::system::system_error(asio::error::operation_aborted);
  if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*r));
}

}  // namespace orvel_core::task
