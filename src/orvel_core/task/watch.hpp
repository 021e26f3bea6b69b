#pragma once

// One current value with receivers that wait for the next change. The sender
// replaces the value; each receiver remembers the version it last saw.
// Receivers are copyable (a copy has seen what the original saw). When the
// sender is gone, a receiver still gets an unseen change, then Closed.
// Any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvel_core/result.hpp"
#include "orvel_core/task/select.hpp"

namespace orvel_core::task {

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  mutable std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool tx_alive = true;
  std::size_t receivers = 0;
  WaitList wait;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& o) noexcept : c_(std::move(o.c_)) {}
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes the receivers. The value is kept even when
  // no receiver exists (a later subscriber reads it); gives whether any does.
  bool send(T v) {
    Wakeups woken;
    std::lock_guard lk(c_->m);
    // The old value leaves with `v`, once the lock is released.
    using std::swap;
    swap(c_->value, v);
    ++c_->version;
    woken.take(c_->wait);
    return c_->receivers > 0;
  }

  // Calls modify(value&) under the lock; receivers are told only when it
  // returns true. Gives what it returned.
  template <class F>
  bool send_if_modified(F&& modify) {
    Wakeups woken;
    std::lock_guard lk(c_->m);
    if (!modify(c_->value)) return false;
    ++c_->version;
    woken.take(c_->wait);
    return true;
  }

  T borrow() const {
    std::lock_guard lk(c_->m);
    return c_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(c_->m);
    return c_->receivers;
  }

 private:
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : c_(std::move(c)) {}
  void release() {
    if (!c_) return;
    Wakeups woken;
    std::lock_guard lk(c_->m);
    c_->tx_alive = false;
    woken.take(c_->wait);
  }
  std::shared_ptr<detail::WatchCore<T>> c_;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
};

namespace detail {

// A version newer than the receiver's last seen one (and marks it seen), or
// Closed once the sender is gone and everything was seen.
template <class T>
class ChangedBranch {
 public:
  using Output = Result<void, Closed>;
  explicit ChangedBranch(WatchReceiver<T>& rx) : rx_(&rx) {}
  ChangedBranch(ChangedBranch&& o) noexcept : rx_(std::exchange(o.rx_, nullptr)), w_(o.w_) {}
  ~ChangedBranch();
  std::optional<Output> poll(const std::shared_ptr<Waker>& w);

 private:
  WatchReceiver<T>* rx_;
  const Waker* w_ = nullptr;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : c_(o.c_), seen_(o.seen_) {
    std::lock_guard lk(c_->m);
    ++c_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : c_(std::move(o.c_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(c_, o.c_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!c_) return;
    std::lock_guard lk(c_->m);
    --c_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(c_->m);
    return c_->value;
  }
  T borrow_and_update() {
    std::lock_guard lk(c_->m);
    seen_ = c_->version;
    return c_->value;
  }
  void mark_seen() {
    std::lock_guard lk(c_->m);
    seen_ = c_->version;
  }
  // Whether a value newer than the last seen exists; Closed when the sender
  // is gone.
  Result<bool, Closed> has_changed() const {
    std::lock_guard lk(c_->m);
    if (!c_->tx_alive) return Err(Closed{});
    return c_->version != seen_;
  }

  asio::awaitable<Result<void, Closed>> async_changed() { return wait_on(detail::ChangedBranch<T>(*this)); }
  Result<void, Closed> blocking_changed() { return block_on_branch(detail::ChangedBranch<T>(*this)); }

 private:
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen) : c_(std::move(c)), seen_(seen) {
    ++c_->receivers;  // under the caller's lock
  }
  std::shared_ptr<detail::WatchCore<T>> c_;
  std::uint64_t seen_;
  friend class WatchSender<T>;
  friend class detail::ChangedBranch<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lk(c_->m);
  return WatchReceiver<T>(c_, c_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto c = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  std::lock_guard lk(c->m);
  return {WatchSender<T>(c), WatchReceiver<T>(c, 0)};
}

template <class T>
detail::ChangedBranch<T>::~ChangedBranch() {
  if (rx_ && w_) {
    std::lock_guard lk(rx_->c_->m);
    rx_->c_->wait.remove(w_);
  }
}

template <class T>
std::optional<Result<void, Closed>> detail::ChangedBranch<T>::poll(const std::shared_ptr<Waker>& w) {
  auto& c = *rx_->c_;
  std::lock_guard lk(c.m);
  if (c.version != rx_->seen_) {
    rx_->seen_ = c.version;
    return Output{};
  }
  if (!c.tx_alive) return Output(Err(Closed{}));
  c.wait.add(w);
  w_ = w.get();
  return std::nullopt;
}

// Select branch: the next change of a watch.
template <class T>
detail::ChangedBranch<T> changed(WatchReceiver<T>& rx) {
  return detail::ChangedBranch<T>(rx);
}

}  // namespace orvel_core::task
