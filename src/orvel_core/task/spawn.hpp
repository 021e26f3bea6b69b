#pragma once

// Tasks: a coroutine started on an executor, with a handle to wait for its
// result or abort it. Each task runs on a strand of its own, so its steps
// never overlap. Abort cancels the task's current wait through its
// cancellation slot: the wait throws operation_aborted, the coroutine unwinds
// and the handle reports Cancelled. A task that ends with an exception is
// reported as Panicked. Dropping a JoinHandle leaves the task running.
//
// JoinSet holds many tasks of one result type and hands out their results in
// the order they end; dropping it aborts what still runs.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_core/task/select.hpp"

namespace orvel_core::task {

enum class JoinErrorKind { Cancelled, Panicked };

struct JoinError {
  JoinErrorKind kind;
  std::string detail;  // what the exception said, for Panicked
  bool is_cancelled() const { return kind == JoinErrorKind::Cancelled; }
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

namespace detail {

// What a running task needs from Asio: its strand and the cancellation signal
// its coroutine is bound to (both refer to the io_context).
struct TaskControl;

// The part of a task that does not depend on its result type. It holds
// nothing of Asio's once the task's coroutine is gone, so handles may
// outlive the runtime.
struct TaskBase : std::enable_shared_from_this<TaskBase> {
  explicit TaskBase(const asio::any_io_executor& ex);
  virtual ~TaskBase();
  void abort();
  bool is_finished() const { return finished.load(); }

  // The control is owned by the coroutine (its completion handler): it goes
  // when the coroutine machinery is done with it, and at the latest when the
  // runtime shuts down, never after the io_context.
  std::unique_ptr<TaskControl> unlaunched;  // until launch
  std::mutex control_m;
  TaskControl* control = nullptr;  // while the coroutine lives; under control_m
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
};

// Starts the task's body on its strand, bound to its cancellation signal.
void launch(TaskBase& t, asio::awaitable<void> body);

template <class T>
struct JoinSetCore {
  std::mutex m;
  std::deque<Result<T, JoinError>> done;
  std::size_t running = 0;
  WaitList wait;
};

template <class T>
struct TaskState final : TaskBase {
  using TaskBase::TaskBase;
  std::mutex m;
  std::optional<Result<T, JoinError>> result;
  bool joined = false;
  WaitList wait;
  std::shared_ptr<JoinSetCore<T>> set;

  void finish(Result<T, JoinError> r) {
    if (finished.exchange(true)) return;
    if (set) {
      Wakeups woken;
      std::lock_guard lk(set->m);
      set->done.push_back(std::move(r));
      --set->running;
      woken.take(set->wait);
      return;
    }
    Wakeups woken;
    std::lock_guard lk(m);
    result.emplace(std::move(r));
    woken.take(wait);
  }
};

// Reports Cancelled for a task whose frame is destroyed unfinished (its
// runtime shut down).
template <class T>
struct FinishGuard {
  std::shared_ptr<TaskState<T>> st;
  ~FinishGuard() {
    if (st) st->finish(Err(JoinError{JoinErrorKind::Cancelled, {}}));
  }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  FinishGuard<T> guard{st};
  if (st->abort_requested.load()) co_return;
  std::optional<JoinError> failed;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->finish({});
    } else {
      st->finish(Result<T, JoinError>(co_await std::move(body)));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && st->abort_requested.load())
      failed = JoinError{JoinErrorKind::Cancelled, {}};
    else
      failed = JoinError{JoinErrorKind::Panicked, e.what()};
  } catch (const std::exception& e) {
    failed = JoinError{JoinErrorKind::Panicked, e.what()};
  } catch (...) {
    failed = JoinError{JoinErrorKind::Panicked, "unknown exception"};
  }
  if (failed) st->finish(Err(std::move(*failed)));
}

template <class T>
class JoinBranch {
 public:
  using Output = Result<T, JoinError>;
  explicit JoinBranch(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
  JoinBranch(JoinBranch&& o) noexcept : st_(std::move(o.st_)), w_(o.w_) {}
  ~JoinBranch() {
    if (st_ && w_) {
      std::lock_guard lk(st_->m);
      st_->wait.remove(w_);
    }
  }
  std::optional<Output> poll(const std::shared_ptr<Waker>& w) {
    std::lock_guard lk(st_->m);
    if (st_->result) {
      Output r = std::move(*st_->result);
      st_->result.reset();
      st_->joined = true;
      return r;
    }
    if (st_->joined) return Output(Err(JoinError{JoinErrorKind::Cancelled, "already joined"}));
    st_->wait.add(w);
    w_ = w.get();
    return std::nullopt;
  }

 private:
  std::shared_ptr<TaskState<T>> st_;
  const Waker* w_ = nullptr;
};

template <class T>
class JoinNextBranch {
 public:
  using Output = std::optional<Result<T, JoinError>>;
  explicit JoinNextBranch(std::shared_ptr<JoinSetCore<T>> c) : c_(std::move(c)) {}
  JoinNextBranch(JoinNextBranch&& o) noexcept : c_(std::move(o.c_)), w_(o.w_) {}
  ~JoinNextBranch() {
    if (c_ && w_) {
      std::lock_guard lk(c_->m);
      c_->wait.remove(w_);
    }
  }
  std::optional<Output> poll(const std::shared_ptr<Waker>& w) {
    std::lock_guard lk(c_->m);
    if (!c_->done.empty()) {
      Output r(std::move(c_->done.front()));
      c_->done.pop_front();
      return r;
    }
    if (c_->running == 0) return Output{};
    c_->wait.add(w);
    w_ = w.get();
    return std::nullopt;
  }

 private:
  std::shared_ptr<JoinSetCore<T>> c_;
  const Waker* w_ = nullptr;
};

}  // namespace detail

// Aborts a task; copyable, any thread.
class AbortHandle {
 public:
  explicit AbortHandle(std::shared_ptr<detail::TaskBase> t) : t_(std::move(t)) {}
  void abort() const { t_->abort(); }
  bool is_finished() const { return t_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskBase> t_;
};

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Asks the task to stop at its current or next wait. A task that already
  // ended keeps its result.
  void abort() const { st_->abort(); }
  bool is_finished() const { return st_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  // The task's result; once.
  asio::awaitable<Result<T, JoinError>> async_join() { return wait_on(detail::JoinBranch<T>(st_)); }
  Result<T, JoinError> blocking_join() { return block_on_branch(detail::JoinBranch<T>(st_)); }

  const std::shared_ptr<detail::TaskState<T>>& state() const { return st_; }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  detail::launch(*st, detail::run_task<T>(st, std::move(body)));
  return JoinHandle<T>(std::move(st));
}

// Select branch: a task's result.
template <class T>
detail::JoinBranch<T> join(JoinHandle<T>& h) {
  return detail::JoinBranch<T>(h.state());
}

template <class T>
class JoinSet {
 public:
  JoinSet() : c_(std::make_shared<detail::JoinSetCore<T>>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  AbortHandle spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    auto st = std::make_shared<detail::TaskState<T>>(ex);
    st->set = c_;
    {
      std::lock_guard lk(c_->m);
      ++c_->running;
    }
    std::erase_if(tasks_, [](const auto& t) { return t->is_finished(); });
    tasks_.push_back(st);
    detail::launch(*st, detail::run_task<T>(st, std::move(body)));
    return AbortHandle(std::move(st));
  }

  // The next result in the order the tasks end; nothing when the set is
  // empty.
  asio::awaitable<std::optional<Result<T, JoinError>>> async_join_next() {
    return wait_on(detail::JoinNextBranch<T>(c_));
  }
  std::optional<Result<T, JoinError>> try_join_next() {
    std::lock_guard lk(c_->m);
    if (c_->done.empty()) return std::nullopt;
    auto r = std::move(c_->done.front());
    c_->done.pop_front();
    return r;
  }

  void abort_all() {
    for (auto& t : tasks_) t->abort();
    tasks_.clear();
  }

  // Tasks running or ended and not yet joined.
  std::size_t len() const {
    std::lock_guard lk(c_->m);
    return c_->running + c_->done.size();
  }
  bool is_empty() const { return len() == 0; }

  const std::shared_ptr<detail::JoinSetCore<T>>& core() const { return c_; }

 private:
  std::shared_ptr<detail::JoinSetCore<T>> c_;
  std::vector<std::shared_ptr<detail::TaskBase>> tasks_;
};

// Select branch: the next task of a set to end (nothing when it is empty).
template <class T>
detail::JoinNextBranch<T> join_next(JoinSet<T>& s) {
  return detail::JoinNextBranch<T>(s.core());
}

}  // namespace orvel_core::task
