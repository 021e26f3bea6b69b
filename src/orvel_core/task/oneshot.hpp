#pragma once

// A single reply: one value from one sender to one receiver. Dropping the
// sender unsent makes the receiver see Closed; a send after the receiver is
// gone fails. Any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvel_core/result.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/select.hpp"

namespace orvel_core::task {

template <class T> class OneshotSender;
template <class T> class OneshotReceiver;
template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct OneshotCore {
  std::mutex m;
  std::optional<T> v;
  bool tx_alive = true;
  bool rx_alive = true;
  WaitList wait;
};

template <class T>
class OneshotBranch {
 public:
  using Output = Result<T, Closed>;
  explicit OneshotBranch(std::shared_ptr<OneshotCore<T>> c) : c_(std::move(c)) {}
  OneshotBranch(OneshotBranch&& o) noexcept : c_(std::move(o.c_)), w_(o.w_) {}
  ~OneshotBranch() {
    if (c_ && w_) {
      std::lock_guard lk(c_->m);
      c_->wait.remove(w_);
    }
  }
  std::optional<Output> poll(const std::shared_ptr<Waker>& w) {
    if (!c_) return Output(Err(Closed{}));
    std::lock_guard lk(c_->m);
    if (c_->v) {
      Output r(std::move(*c_->v));
      c_->v.reset();
      return r;
    }
    if (!c_->tx_alive) return Output(Err(Closed{}));
    c_->wait.add(w);
    w_ = w.get();
    return std::nullopt;
  }

 private:
  std::shared_ptr<OneshotCore<T>> c_;
  const Waker* w_ = nullptr;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& o) noexcept : c_(std::move(o.c_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // False when the receiver is gone (the value is dropped). Spends the sender.
  bool send(T v) {
    if (!c_) return false;
    bool ok = false;
    {
      Wakeups woken;
      std::lock_guard lk(c_->m);
      if (c_->rx_alive) {
        c_->v.emplace(std::move(v));
        ok = true;
      }
      c_->tx_alive = false;
      woken.take(c_->wait);
    }
    c_.reset();
    return ok;
  }

  // The receiver is gone.
  bool is_closed() const {
    if (!c_) return true;
    std::lock_guard lk(c_->m);
    return !c_->rx_alive;
  }

 private:
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> c) : c_(std::move(c)) {}
  void release() {
    if (!c_) return;
    Wakeups woken;
    std::lock_guard lk(c_->m);
    c_->tx_alive = false;
    woken.take(c_->wait);
  }
  std::shared_ptr<detail::OneshotCore<T>> c_;
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& o) noexcept : c_(std::move(o.c_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or Closed when the sender went away without sending (or the
  // value was already taken).
  asio::awaitable<Result<T, Closed>> async_wait() { return wait_on(detail::OneshotBranch<T>(c_)); }
  Result<T, Closed> blocking_wait() { return block_on_branch(detail::OneshotBranch<T>(c_)); }

  // Empty while nothing was sent yet; Disconnected when nothing will come.
  Result<T, TryRecvError> try_take() {
    if (!c_) return Err(TryRecvError::Disconnected);
    std::lock_guard lk(c_->m);
    if (c_->v) {
      T v = std::move(*c_->v);
      c_->v.reset();
      return v;
    }
    if (!c_->tx_alive) return Err(TryRecvError::Disconnected);
    return Err(TryRecvError::Empty);
  }

  const std::shared_ptr<detail::OneshotCore<T>>& core() const { return c_; }

 private:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : c_(std::move(c)) {}
  void release() {
    if (!c_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(c_->m);
      c_->rx_alive = false;
      dropped.swap(c_->v);
    }
    c_.reset();
  }
  std::shared_ptr<detail::OneshotCore<T>> c_;
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto c = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(c), OneshotReceiver<T>(c)};
}

// Select branch: the value or Closed.
template <class T>
detail::OneshotBranch<T> wait(OneshotReceiver<T>& rx) {
  return detail::OneshotBranch<T>(rx.core());
}

}  // namespace orvel_core::task
