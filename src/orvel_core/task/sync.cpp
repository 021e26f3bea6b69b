#include "orvel_core/task/sync.hpp"

#include <algorithm>

namespace orvel_core::task {

void Notify::Core::notify_one_locked(Wakeups& woken) {
  if (waiters.empty()) {
    permit = true;
    return;
  }
  auto me = std::move(waiters.front());
  waiters.pop_front();
  me->notified = true;
  me->by_one = true;
  woken.add(me->w);
}

void Notify::notify_one() {
  Wakeups woken;
  std::lock_guard lk(c_->m);
  c_->notify_one_locked(woken);
}

void Notify::notify_waiters() {
  Wakeups woken;
  std::lock_guard lk(c_->m);
  auto ws = std::move(c_->waiters);
  c_->waiters.clear();
  for (auto& me : ws) {
    me->notified = true;
    woken.add(me->w);
  }
}

asio::awaitable<void> Notify::notified() { co_await wait_on(Branch(c_)); }

void Notify::blocking_notified() { block_on_branch(Branch(c_)); }

Notify::Branch::~Branch() {
  if (!c_ || !me_) return;
  Wakeups woken;
  std::lock_guard lk(c_->m);
  if (me_->notified) {
    // Handed a notify_one that this wait will never use: pass it on.
    if (me_->by_one) c_->notify_one_locked(woken);
    return;
  }
  c_->waiters.remove(me_);
}

std::optional<std::monostate> Notify::Branch::poll(const std::shared_ptr<Waker>& w) {
  std::lock_guard lk(c_->m);
  if (me_) {
    if (me_->notified) {
      me_.reset();
      return std::monostate{};
    }
    me_->w = w;
    return std::nullopt;
  }
  if (c_->permit) {
    c_->permit = false;
    return std::monostate{};
  }
  me_ = std::make_shared<Waiter>(Waiter{w});
  c_->waiters.push_back(me_);
  return std::nullopt;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    SemaphorePermit old(std::move(*this));
    c_ = std::move(o.c_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (!c_ || n_ == 0) return;
  Wakeups woken;
  std::lock_guard lk(c_->m);
  c_->permits += n_;
  c_->grant_locked(woken);
}

void SemaphorePermit::Core::grant_locked(Wakeups& woken) {
  while (!queue.empty() && queue.front()->n <= permits) {
    auto me = std::move(queue.front());
    queue.pop_front();
    permits -= me->n;
    me->granted = true;
    woken.add(me->w);
  }
}

Semaphore::Semaphore(std::size_t permits) : c_(std::make_shared<SemaphorePermit::Core>()) { c_->permits = permits; }

asio::awaitable<Result<SemaphorePermit, Closed>> Semaphore::acquire(std::size_t n) {
  co_return co_await wait_on(Branch(c_, n));
}

Result<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(c_->m);
  if (c_->closed) return Err(TryAcquireError::Closed);
  if (!c_->queue.empty() || c_->permits < n) return Err(TryAcquireError::NoPermits);
  c_->permits -= n;
  return SemaphorePermit(c_, n);
}

void Semaphore::add_permits(std::size_t n) {
  Wakeups woken;
  std::lock_guard lk(c_->m);
  c_->permits += n;
  c_->grant_locked(woken);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(c_->m);
  return c_->permits;
}

void Semaphore::close() {
  Wakeups woken;
  std::lock_guard lk(c_->m);
  c_->closed = true;
  auto q = std::move(c_->queue);
  c_->queue.clear();
  for (auto& me : q) woken.add(me->w);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(c_->m);
  return c_->closed;
}

Semaphore::Branch::~Branch() {
  if (!c_ || !me_) return;
  Wakeups woken;
  std::lock_guard lk(c_->m);
  if (me_->granted) {
    // Granted but never taken: give the permits back.
    c_->permits += me_->n;
  } else {
    c_->queue.remove(me_);
  }
  c_->grant_locked(woken);
}

std::optional<Result<SemaphorePermit, Closed>> Semaphore::Branch::poll(const std::shared_ptr<Waker>& w) {
  using Out = Result<SemaphorePermit, Closed>;
  std::lock_guard lk(c_->m);
  if (me_ && me_->granted) {
    me_.reset();
    return Out(SemaphorePermit(c_, n_));
  }
  if (c_->closed) {
    if (me_) c_->queue.remove(me_);
    me_.reset();
    return Out(Err(Closed{}));
  }
  if (me_) {
    me_->w = w;
    return std::nullopt;
  }
  if (c_->queue.empty() && c_->permits >= n_) {
    c_->permits -= n_;
    return Out(SemaphorePermit(c_, n_));
  }
  me_ = std::make_shared<Acquirer>(Acquirer{n_, w});
  c_->queue.push_back(me_);
  return std::nullopt;
}

}  // namespace orvel_core::task
