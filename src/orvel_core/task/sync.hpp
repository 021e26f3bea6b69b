#pragma once

// Notify, Semaphore and OnceCell. Notify and Semaphore are handles: copies
// share one state, so they can be handed to other threads. Any thread.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvel_core/result.hpp"
#include "orvel_core/task/select.hpp"

namespace orvel_core::task {

// A wake-up signal. notify_one wakes the longest waiting waiter, or stores
// one permit when nobody waits, so the next wait completes at once;
// notify_waiters wakes everyone waiting now and stores nothing.
class Notify {
 public:
  struct Waiter {
    std::shared_ptr<Waker> w;
    bool notified = false;
    bool by_one = false;
  };
  struct Core {
    std::mutex m;
    bool permit = false;
    std::list<std::shared_ptr<Waiter>> waiters;
    void notify_one_locked(Wakeups& woken);
  };

  class Branch {
   public:
    using Output = std::monostate;
    explicit Branch(std::shared_ptr<Core> c) : c_(std::move(c)) {}
    Branch(Branch&& o) noexcept : c_(std::move(o.c_)), me_(std::move(o.me_)) {}
    ~Branch();
    std::optional<Output> poll(const std::shared_ptr<Waker>& w);

   private:
    std::shared_ptr<Core> c_;
    std::shared_ptr<Waiter> me_;  // while queued or notified
  };

  Notify() : c_(std::make_shared<Core>()) {}

  void notify_one();
  void notify_waiters();
  asio::awaitable<void> notified();
  void blocking_notified();
  const std::shared_ptr<Core>& core() const { return c_; }

 private:
  std::shared_ptr<Core> c_;
};

inline Notify::Branch notified(const Notify& n) { return Notify::Branch(n.core()); }

class Semaphore;

// Permits held; given back when it ends (or kept for good with forget()).
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept : c_(std::move(o.c_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit();
  std::size_t count() const { return n_; }
  void forget() {
    c_.reset();
    n_ = 0;
  }

  struct Core;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<Core> c, std::size_t n) : c_(std::move(c)), n_(n) {}
  std::shared_ptr<Core> c_;
  std::size_t n_;
};

enum class TryAcquireError { NoPermits, Closed };

// Permits handed out first come, first served: a waiter asking for many is
// not overtaken by later ones asking for few.
class Semaphore {
 public:
  struct Acquirer {
    std::size_t n;
    std::shared_ptr<Waker> w;
    bool granted = false;
  };

  class Branch {
   public:
    using Output = Result<SemaphorePermit, Closed>;
    Branch(std::shared_ptr<SemaphorePermit::Core> c, std::size_t n) : c_(std::move(c)), n_(n) {}
    Branch(Branch&& o) noexcept : c_(std::move(o.c_)), n_(o.n_), me_(std::move(o.me_)) {}
    ~Branch();
    std::optional<Output> poll(const std::shared_ptr<Waker>& w);

   private:
    std::shared_ptr<SemaphorePermit::Core> c_;
    std::size_t n_;
    std::shared_ptr<Acquirer> me_;
  };

  explicit Semaphore(std::size_t permits);

  asio::awaitable<Result<SemaphorePermit, Closed>> acquire(std::size_t n = 1);
  Result<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available_permits() const;
  // Waiters and later acquires get Closed; permits held stay valid.
  void close();
  bool is_closed() const;

  const std::shared_ptr<SemaphorePermit::Core>& core() const { return c_; }

 private:
  std::shared_ptr<SemaphorePermit::Core> c_;
};

struct SemaphorePermit::Core {
  std::mutex m;
  std::size_t permits;
  bool closed = false;
  std::list<std::shared_ptr<Semaphore::Acquirer>> queue;
  // Under the lock: hands permits to the waiters at the front.
  void grant_locked(Wakeups& woken);
};

inline Semaphore::Branch acquire(const Semaphore& s, std::size_t n = 1) { return Semaphore::Branch(s.core(), n); }

// A value set once; readers see it or nothing. Not copyable; share it
// through a shared_ptr.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  const T* get() const {
    std::lock_guard lk(m_);
    return v_ ? &*v_ : nullptr;
  }
  bool initialized() const { return get() != nullptr; }

  // The value back when the cell was already set.
  Result<void, T> set(T v) {
    std::lock_guard lk(m_);
    if (v_) return Err(std::move(v));
    v_.emplace(std::move(v));
    return {};
  }

  // Runs init at most once however many threads ask at the same time; the
  // others wait for it.
  template <class F>
  const T& get_or_init(F&& init) {
    std::lock_guard ilk(init_m_);
    if (const T* p = get()) return *p;
    T v = init();
    std::lock_guard lk(m_);
    if (!v_) v_.emplace(std::move(v));
    return *v_;
  }

  // The same for a coroutine: init gives an awaitable<T>; concurrent callers
  // wait for the first one's result without blocking their thread.
  template <class F>
  asio::awaitable<const T*> async_get_or_init(F init) {
    if (const T* p = get()) co_return p;
    auto permit = co_await gate_.acquire();
    if (const T* p = get()) co_return p;
    T v = co_await init();
    std::lock_guard lk(m_);
    if (!v_) v_.emplace(std::move(v));
    co_return &*v_;
  }

 private:
  mutable std::mutex m_;
  std::mutex init_m_;
  Semaphore gate_{1};
  std::optional<T> v_;
};

}  // namespace orvel_core::task
