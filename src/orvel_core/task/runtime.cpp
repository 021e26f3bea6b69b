#include "orvel_core/task/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <system_error>

namespace orvel_core::task {

namespace {
thread_local Runtime* tl_current = nullptr;

struct CurrentScope {
  explicit CurrentScope(Runtime* rt) : prev(std::exchange(tl_current, rt)) {}
  ~CurrentScope() { tl_current = prev; }
  Runtime* prev;
};
}  // namespace

Runtime* Runtime::current() { return tl_current; }

Runtime::Runtime(RuntimeOptions options)
    : opts_(std::move(options)),
      pool_(BlockingOptions{opts_.max_blocking_threads, opts_.blocking_keep_alive, opts_.thread_name}),
      ioc_(static_cast<int>(std::max<std::size_t>(opts_.worker_threads, 1))) {
  // Services shut down newest first. Registering the strand service before
  // anything can park a coroutine means parked coroutines are handed back to
  // their strands first, and only then are the strands' queues destroyed;
  // the other order would have wakes destroy coroutines (their strand gone)
  // while the tasks they wait on are being torn down.
  (void)asio::make_strand(ioc_);
}

Result<std::unique_ptr<Runtime>, RuntimeError> Runtime::build(RuntimeOptions options) {
  std::unique_ptr<Runtime> rt(new Runtime(std::move(options)));
  rt->guard_.emplace(rt->ioc_.get_executor());
  const std::size_t n = std::max<std::size_t>(rt->opts_.worker_threads, 1);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      rt->threads_.emplace_back([r = rt.get()] {
        set_thread_name(r->opts_.thread_name);
        CurrentScope scope(r);
        r->ioc_.run();
      });
    }
  } catch (const std::system_error& e) {
    return Err(RuntimeError{e.what()});
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (guard_) guard_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Destroys what is still pending, here and now: every task's frame (its
  // handle then reports Cancelled) and every strand, while the io_context is
  // still there for them to unregister from.
  ioc_.shutdown();
  pool_.shutdown();
}

std::exception_ptr Runtime::drive(asio::awaitable<void> body) {
  CurrentScope scope(this);
  asio::io_context local(1);
  auto guard = asio::make_work_guard(local);
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(local, std::move(body), [&](std::exception_ptr e) {
    err = e;
    done = true;
    guard.reset();
  });
  local.run();
  if (!done) err = std::make_exception_ptr(std::runtime_error("block_on body did not finish"));
  return err;
}

}  // namespace orvel_core::task
