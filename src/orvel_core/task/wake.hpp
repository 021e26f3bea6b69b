#pragma once

// The one wake-up every wait of the task primitives is built on. A waiting
// side (a coroutine or a plain thread) owns a Waker, registers it with every
// primitive it waits on, and sleeps on it; a primitive that changes wakes the
// registered wakers. A wake that comes before the sleep is kept, so a change
// between "checked, not ready" and "sleep" is never lost.
//
// A coroutine parked on a Waker is resumed on its own executor. Cancelling the
// coroutine (its cancellation slot, as a task's abort does) resumes it with
// operation_aborted, which the coroutine sees as Asio's usual exception.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvel_core::task {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The other side is gone: the outcome of a wait that can never complete.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  struct Parked;

  static std::shared_ptr<Waker> make();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Any thread, any number of times. Resumes the parked side, or makes its
  // next sleep return at once.
  void wake();

  // Asks the waiting side's next sleep to end by itself at `at` (the earliest
  // asked for wins). Only the waiting side calls this, before it sleeps.
  void wake_at(Instant at);

  // Sleeps until woken or until the asked time. Throws operation_aborted
  // (boost::system::system_error) when the coroutine is cancelled.
  asio::awaitable<void> wait();

  // The same for a plain thread.
  void block();

  // Internals: parks a completion handler, or takes it back out (when its
  // execution context shuts down).
  void park(std::unique_ptr<Parked> p);
  std::unique_ptr<Parked> unpark();

 private:
  Waker() = default;

  std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::optional<Instant> deadline_;  // the waiting side's own
  std::unique_ptr<Parked> parked_;
};

class WaitList;

// Wakers taken out under a primitive's lock, woken once that lock is
// released. A wake may run foreign code at once: a coroutine whose executor
// has shut down is destroyed by the very post that would resume it, and its
// frame gives up its registrations under the same primitive's lock. So the
// set is declared before the lock guard, and its end (after the guard's)
// does the waking.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { wake(); }

  void add(std::shared_ptr<Waker> w);
  // Every waker registered with the list; they register again if they still
  // need to wait.
  void take(WaitList& l);
  // Wakes what was taken so far (the lock must be released by now).
  void wake();

 private:
  std::shared_ptr<Waker> one_;
  std::vector<std::shared_ptr<Waker>> more_;
};

// The wakers registered with one primitive. The owner guards it with its own
// lock; it hands them to a Wakeups to be woken after that lock.
class WaitList {
 public:
  void add(const std::shared_ptr<Waker>& w);
  void remove(const Waker* w) noexcept;
  bool empty() const noexcept { return ws_.empty(); }

 private:
  friend class Wakeups;
  std::vector<std::shared_ptr<Waker>> ws_;
};

}  // namespace orvel_core::task
