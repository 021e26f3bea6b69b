#pragma once

// Multi-producer, single-consumer queues: bounded (`channel`, senders wait
// for room) and unbounded (`unbounded_channel`, sending never waits).
//
// Senders are copies of one another; when the last one is gone the receiver
// gets what is still queued and then sees the end. When the receiver is gone,
// senders see Closed and what was queued is dropped. `close()` on the
// receiver refuses further sends but keeps what is queued.
//
// Every operation may be called from any thread. The async forms run on a
// coroutine; the blocking forms are for plain threads.

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvel_core/result.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/task/wake.hpp"

namespace orvel_core::task {

template <class T> class Sender;
template <class T> class Receiver;
template <class T> class UnboundedSender;
template <class T> class UnboundedReceiver;
template <class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T> std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel();

enum class TrySendKind { Full, Closed };

// A refused send gives the value back.
template <class T>
struct TrySendError {
  TrySendKind kind;
  T value;
};

template <class T>
struct SendError {
  T value;  // the receiver is gone or closed
};

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

namespace detail {

template <class T>
struct ChanCore {
  explicit ChanCore(std::size_t c) : cap(c) {}
  std::mutex m;
  std::deque<T> q;
  const std::size_t cap;  // 0: unbounded
  std::size_t senders = 1;
  bool rx_alive = true;
  bool rx_closed = false;
  WaitList rx_wait;
  WaitList tx_wait;

  bool refuses() const { return !rx_alive || rx_closed; }
  bool full() const { return cap != 0 && q.size() >= cap; }
};

template <class T>
class SendHalf {
 public:
  SendHalf(const SendHalf& o) : c_(o.c_) {
    if (c_) {
      std::lock_guard lk(c_->m);
      ++c_->senders;
    }
  }
  SendHalf(SendHalf&& o) noexcept : c_(std::move(o.c_)) {}
  SendHalf& operator=(SendHalf o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~SendHalf() { release(); }

  // The receiver is gone or closed.
  bool is_closed() const {
    if (!c_) return true;
    std::lock_guard lk(c_->m);
    return c_->refuses();
  }

  Result<void, TrySendError<T>> try_send(T v) {
    if (!c_) return Err(TrySendError<T>{TrySendKind::Closed, std::move(v)});
    Wakeups woken;
    std::lock_guard lk(c_->m);
    if (c_->refuses()) return Err(TrySendError<T>{TrySendKind::Closed, std::move(v)});
    if (c_->full()) return Err(TrySendError<T>{TrySendKind::Full, std::move(v)});
    c_->q.push_back(std::move(v));
    woken.take(c_->rx_wait);
    return {};
  }

  const std::shared_ptr<ChanCore<T>>& core() const { return c_; }

 protected:
  explicit SendHalf(std::shared_ptr<ChanCore<T>> c) : c_(std::move(c)) {}

 private:
  void release() {
    if (!c_) return;
    Wakeups woken;
    std::lock_guard lk(c_->m);
    if (--c_->senders == 0) woken.take(c_->rx_wait);
  }
  std::shared_ptr<ChanCore<T>> c_;
};

// Sending a value when there is room (bounded channels).
template <class T>
class SendBranch {
 public:
  using Output = Result<void, SendError<T>>;
  SendBranch(std::shared_ptr<ChanCore<T>> c, T v) : c_(std::move(c)), v_(std::move(v)) {}
  SendBranch(SendBranch&& o) noexcept : c_(std::move(o.c_)), v_(std::move(o.v_)), w_(o.w_) {}
  ~SendBranch() {
    if (c_ && w_) {
      std::lock_guard lk(c_->m);
      c_->tx_wait.remove(w_);
    }
  }
  std::optional<Output> poll(const std::shared_ptr<Waker>& w) {
    if (!c_) return Output(Err(SendError<T>{std::move(*v_)}));
    Wakeups woken;
    std::lock_guard lk(c_->m);
    if (c_->refuses()) return Output(Err(SendError<T>{std::move(*v_)}));
    if (!c_->full()) {
      c_->q.push_back(std::move(*v_));
      woken.take(c_->rx_wait);
      return Output{};
    }
    c_->tx_wait.add(w);
    w_ = w.get();
    return std::nullopt;
  }

 private:
  std::shared_ptr<ChanCore<T>> c_;
  std::optional<T> v_;
  const Waker* w_ = nullptr;
};

// The next item; nothing once the queue is closed (or every sender gone) and
// drained.
template <class T>
class RecvBranch {
 public:
  using Output = std::optional<T>;
  explicit RecvBranch(std::shared_ptr<ChanCore<T>> c) : c_(std::move(c)) {}
  RecvBranch(RecvBranch&& o) noexcept : c_(std::move(o.c_)), w_(o.w_) {}
  ~RecvBranch() {
    if (c_ && w_) {
      std::lock_guard lk(c_->m);
      c_->rx_wait.remove(w_);
    }
  }
  std::optional<Output> poll(const std::shared_ptr<Waker>& w) {
    if (!c_) return Output{};
    Wakeups woken;
    std::lock_guard lk(c_->m);
    if (!c_->q.empty()) {
      Output v(std::move(c_->q.front()));
      c_->q.pop_front();
      if (c_->cap != 0) woken.take(c_->tx_wait);
      return v;
    }
    if (c_->senders == 0 || c_->rx_closed) return Output{};
    c_->rx_wait.add(w);
    w_ = w.get();
    return std::nullopt;
  }

 private:
  std::shared_ptr<ChanCore<T>> c_;
  const Waker* w_ = nullptr;
};

template <class T>
class RecvHalf {
 public:
  RecvHalf(RecvHalf&& o) noexcept : c_(std::move(o.c_)) {}
  RecvHalf& operator=(RecvHalf&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  RecvHalf(const RecvHalf&) = delete;
  RecvHalf& operator=(const RecvHalf&) = delete;
  ~RecvHalf() { release(); }

  Result<T, TryRecvError> try_recv() {
    if (!c_) return Err(TryRecvError::Disconnected);
    Wakeups woken;
    std::lock_guard lk(c_->m);
    if (!c_->q.empty()) {
      T v = std::move(c_->q.front());
      c_->q.pop_front();
      if (c_->cap != 0) woken.take(c_->tx_wait);
      return v;
    }
    if (c_->senders == 0 || c_->rx_closed) return Err(TryRecvError::Disconnected);
    return Err(TryRecvError::Empty);
  }

  // Nothing once closed (or every sender gone) and drained.
  asio::awaitable<std::optional<T>> async_recv() { return wait_on(RecvBranch<T>(c_)); }
  std::optional<T> blocking_recv() { return block_on_branch(RecvBranch<T>(c_)); }

  Result<T, RecvTimeoutError> blocking_recv_until(Instant deadline) {
    auto r = block_on_branch_until(RecvBranch<T>(c_), deadline);
    if (!r) return Err(RecvTimeoutError::Timeout);
    if (!*r) return Err(RecvTimeoutError::Disconnected);
    return std::move(**r);
  }
  Result<T, RecvTimeoutError> blocking_recv_for(Clock::duration d) { return blocking_recv_until(Clock::now() + d); }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!c_) return;
    Wakeups woken;
    std::lock_guard lk(c_->m);
    c_->rx_closed = true;
    woken.take(c_->tx_wait);
    woken.take(c_->rx_wait);
  }

  std::size_t len() const {
    if (!c_) return 0;
    std::lock_guard lk(c_->m);
    return c_->q.size();
  }

  const std::shared_ptr<ChanCore<T>>& core() const { return c_; }

 protected:
  explicit RecvHalf(std::shared_ptr<ChanCore<T>> c) : c_(std::move(c)) {}

 private:
  void release() {
    if (!c_) return;
    std::deque<T> dropped;
    {
      Wakeups woken;
      std::lock_guard lk(c_->m);
      c_->rx_alive = false;
      dropped.swap(c_->q);
      woken.take(c_->tx_wait);
      woken.take(c_->rx_wait);
    }
    c_.reset();
  }
  std::shared_ptr<ChanCore<T>> c_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SendHalf<T> {
 public:
  // Waits for room. A cancelled send drops the value.
  asio::awaitable<Result<void, SendError<T>>> async_send(T v) {
    return wait_on(detail::SendBranch<T>(this->core(), std::move(v)));
  }
  Result<void, SendError<T>> blocking_send(T v) {
    return block_on_branch(detail::SendBranch<T>(this->core(), std::move(v)));
  }

 private:
  using detail::SendHalf<T>::SendHalf;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
};

template <class T>
class Receiver : public detail::RecvHalf<T> {
 private:
  using detail::RecvHalf<T>::RecvHalf;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
};

template <class T>
class UnboundedSender : public detail::SendHalf<T> {
 public:
  // Never waits; fails only when the receiver is gone or closed.
  Result<void, SendError<T>> send(T v) {
    auto r = this->try_send(std::move(v));
    if (!r) return Err(SendError<T>{std::move(r.error().value)});
    return {};
  }

 private:
  using detail::SendHalf<T>::SendHalf;
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
};

template <class T>
class UnboundedReceiver : public detail::RecvHalf<T> {
 private:
  using detail::RecvHalf<T>::RecvHalf;
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
};

// capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto c = std::make_shared<detail::ChanCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(c), Receiver<T>(c)};
}

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto c = std::make_shared<detail::ChanCore<T>>(0);
  return {UnboundedSender<T>(c), UnboundedReceiver<T>(c)};
}

// Select branches.
template <class T>
detail::RecvBranch<T> recv(detail::RecvHalf<T>& rx) {
  return detail::RecvBranch<T>(rx.core());
}
template <class T>
detail::SendBranch<T> send(Sender<T>& tx, T v) {
  return detail::SendBranch<T>(tx.core(), std::move(v));
}

}  // namespace orvel_core::task
