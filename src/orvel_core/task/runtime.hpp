#pragma once

// A task runtime: one io_context run by `worker_threads` threads, where
// spawned tasks run, and a blocking pool. All its threads carry one name.
// block_on drives a body on the calling thread (its own small loop there),
// with this runtime as the current one for spawn and spawn_blocking.
// Dropping the runtime stops it: tasks still pending are destroyed (their
// handles report Cancelled) and running blocking work is waited for.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_core/task/blocking.hpp"
#include "orvel_core/task/spawn.hpp"

namespace orvel_core::task {

namespace detail {
// An io_context whose services can be shut down (pending handlers and
// coroutine frames destroyed) before the object itself goes, while the
// runtime around it still exists.
class RuntimeContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::execution_context::shutdown;
};
}  // namespace detail

struct RuntimeOptions {
  std::size_t worker_threads = 1;
  std::size_t max_blocking_threads = 2;
  std::chrono::milliseconds blocking_keep_alive{2000};
  std::string thread_name = "orvel-runtime";
};

struct RuntimeError {
  std::string detail;  // the system's reason
};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>, RuntimeError> build(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose thread (or block_on) this is; null elsewhere.
  static Runtime* current();

  asio::any_io_executor executor() { return ioc_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> body) {
    return task::spawn(executor(), std::move(body));
  }

  // Runs body on the calling thread until it ends; gives its result (an
  // exception it ends with is thrown here).
  template <class T>
  T block_on(asio::awaitable<T> body) {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> out;
    std::exception_ptr e = drive([](auto& out, asio::awaitable<T> b) -> asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(b);
        out.emplace();
      } else {
        out.emplace(co_await std::move(b));
      }
    }(out, std::move(body)));
    if (e) std::rethrow_exception(e);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  // Stops the worker threads, destroys pending tasks (their handles report
  // Cancelled) and waits for running blocking work. Idempotent.
  void shutdown();

 private:
  explicit Runtime(RuntimeOptions options);
  std::exception_ptr drive(asio::awaitable<void> body);

  RuntimeOptions opts_;
  BlockingPool pool_;
  detail::RuntimeContext ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// On the current runtime (see Runtime::current; there must be one).
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  Runtime* rt = Runtime::current();
  if (!rt) std::abort();
  return rt->spawn(std::move(body));
}

// The runtime is looked up when the awaitable starts, so it may be made
// outside the runtime and handed to block_on.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  Runtime* rt = Runtime::current();
  if (!rt) std::abort();
  co_return co_await spawn_blocking(rt->blocking_pool(), std::move(fn));
}

}  // namespace orvel_core::task
