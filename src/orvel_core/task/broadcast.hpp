#pragma once

// Every receiver gets each value sent after it subscribed. The channel keeps
// the last `capacity` values; a receiver that fell further behind is told how
// many it missed (Lagged) and goes on at the oldest value still kept. A value
// sent while no receiver exists is dropped. When every sender is gone,
// receivers get what they have not read yet, then Closed. Any thread.

#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvel_core/result.hpp"
#include "orvel_core/task/select.hpp"

namespace orvel_core::task {

enum class RecvErrorKind { Lagged, Closed, Empty };

struct RecvError {
  RecvErrorKind kind;
  std::uint64_t missed = 0;  // Lagged only

  static RecvError lagged(std::uint64_t n) { return {RecvErrorKind::Lagged, n}; }
  static RecvError closed() { return {RecvErrorKind::Closed, 0}; }
  static RecvError empty() { return {RecvErrorKind::Empty, 0}; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

namespace detail {

template <class T>
struct BcastCore {
  explicit BcastCore(std::size_t c) : cap(c) {}
  std::mutex m;
  const std::size_t cap;
  std::deque<T> kept;      // positions head .. tail-1
  std::uint64_t head = 0;  // position of kept.front()
  std::uint64_t tail = 0;  // position of the next value
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList wait;

  // Under the lock. Empty when nothing is waiting for this receiver yet.
  std::optional<Result<T, RecvError>> take(std::uint64_t& next) {
    if (next < head) {
      const std::uint64_t missed = head - next;
      next = head;
      return Result<T, RecvError>(Err(RecvError::lagged(missed)));
    }
    if (next < tail) {
      Result<T, RecvError> v(kept[static_cast<std::size_t>(next - head)]);
      ++next;
      return v;
    }
    if (senders == 0) return Result<T, RecvError>(Err(RecvError::closed()));
    return std::nullopt;
  }
};

template <class T>
class BcastBranch {
 public:
  using Output = Result<T, RecvError>;
  explicit BcastBranch(BroadcastReceiver<T>& rx) : rx_(&rx) {}
  BcastBranch(BcastBranch&& o) noexcept : rx_(std::exchange(o.rx_, nullptr)), w_(o.w_) {}
  ~BcastBranch();
  std::optional<Output> poll(const std::shared_ptr<Waker>& w);

 private:
  BroadcastReceiver<T>* rx_;
  const Waker* w_ = nullptr;
};

}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : c_(o.c_) {
    std::lock_guard lk(c_->m);
    ++c_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : c_(std::move(o.c_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~BroadcastSender() {
    if (!c_) return;
    Wakeups woken;
    std::lock_guard lk(c_->m);
    if (--c_->senders == 0) woken.take(c_->wait);
  }

  // Gives how many receivers the value reached; 0: it was dropped.
  std::size_t send(T v) {
    std::optional<T> dropped;  // goes once the lock is released
    Wakeups woken;
    std::lock_guard lk(c_->m);
    if (c_->receivers == 0) return 0;
    c_->kept.push_back(std::move(v));
    ++c_->tail;
    if (c_->kept.size() > c_->cap) {
      dropped.emplace(std::move(c_->kept.front()));
      c_->kept.pop_front();
      ++c_->head;
    }
    woken.take(c_->wait);
    return c_->receivers;
  }

  // A receiver of what is sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(c_->m);
    return c_->receivers;
  }

 private:
  explicit BroadcastSender(std::shared_ptr<detail::BcastCore<T>> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::BcastCore<T>> c_;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : c_(std::move(o.c_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, Lagged{missed} after falling behind, Closed at the end.
  asio::awaitable<Result<T, RecvError>> async_recv() { return wait_on(detail::BcastBranch<T>(*this)); }
  Result<T, RecvError> blocking_recv() { return block_on_branch(detail::BcastBranch<T>(*this)); }

  // As async_recv, or Empty when nothing is waiting.
  Result<T, RecvError> try_recv() {
    std::lock_guard lk(c_->m);
    if (auto r = c_->take(next_)) return std::move(*r);
    return Err(RecvError::empty());
  }

  // A new receiver of what is sent from now on.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lk(c_->m);
    return BroadcastReceiver(c_, c_->tail);
  }

  // Moves this receiver to the newest position, as a fresh subscription
  // would stand; how many values it skipped.
  std::uint64_t skip_to_newest() {
    std::lock_guard lk(c_->m);
    const std::uint64_t skipped = c_->tail - next_;
    next_ = c_->tail;
    return skipped;
  }

 private:
  BroadcastReceiver(std::shared_ptr<detail::BcastCore<T>> c, std::uint64_t next) : c_(std::move(c)), next_(next) {
    ++c_->receivers;  // under the caller's lock
  }
  void release() {
    if (!c_) return;
    std::lock_guard lk(c_->m);
    --c_->receivers;
  }
  std::shared_ptr<detail::BcastCore<T>> c_;
  std::uint64_t next_;
  friend class BroadcastSender<T>;
  friend class detail::BcastBranch<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lk(c_->m);
  return BroadcastReceiver<T>(c_, c_->tail);
}

// capacity must be at least 1.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  assert(capacity > 0);
  auto c = std::make_shared<detail::BcastCore<T>>(capacity == 0 ? 1 : capacity);
  std::lock_guard lk(c->m);
  return {BroadcastSender<T>(c), BroadcastReceiver<T>(c, 0)};
}

template <class T>
detail::BcastBranch<T>::~BcastBranch() {
  if (rx_ && w_) {
    std::lock_guard lk(rx_->c_->m);
    rx_->c_->wait.remove(w_);
  }
}

template <class T>
std::optional<Result<T, RecvError>> detail::BcastBranch<T>::poll(const std::shared_ptr<Waker>& w) {
  auto& c = *rx_->c_;
  std::lock_guard lk(c.m);
  if (auto r = c.take(rx_->next_)) return r;
  c.wait.add(w);
  w_ = w.get();
  return std::nullopt;
}

// Select branch: the next value of a broadcast.
template <class T>
detail::BcastBranch<T> recv(BroadcastReceiver<T>& rx) {
  return detail::BcastBranch<T>(rx);
}

}  // namespace orvel_core::task
