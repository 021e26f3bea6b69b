#include "orvel_core/task/wake.hpp"

#include <algorithm>
#include <iterator>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <utility>

namespace orvel_core::task {

namespace {

using boost::system::error_code;

class ParkService;

}  // namespace

// A parked completion handler. Destroying it unresumed (its context shut
// down) destroys the coroutine it would have resumed.
struct Waker::Parked {
  virtual ~Parked() = default;
  // Resumes the handler on its own executor; leaves this object empty.
  virtual void resume(error_code ec) = 0;
  ParkService* service = nullptr;
};

namespace {

// Keeps track of the handlers parked for one execution context, so that its
// shutdown can destroy them: a parked coroutine holds its Waker, which holds
// the coroutine, and nothing else would ever end that cycle.
class ParkService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ParkService(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Waker>& w) {
    std::lock_guard lk(m_);
    ws_[w.get()] = w;
  }
  void remove(const Waker* w) {
    std::lock_guard lk(m_);
    ws_.erase(w);
  }

 private:
  void shutdown() override {
    std::unordered_map<const Waker*, std::weak_ptr<Waker>> ws;
    {
      std::lock_guard lk(m_);
      ws.swap(ws_);
    }
    for (auto& [_, weak] : ws) {
      if (auto w = weak.lock()) {
        auto p = w->unpark();
        p.reset();
      }
    }
  }

  std::mutex m_;
  std::unordered_map<const Waker*, std::weak_ptr<Waker>> ws_;
};

asio::execution_context::id ParkService::id;

struct CancelParked {
  std::weak_ptr<Waker> waker;
  void operator()(asio::cancellation_type_t) const {
    auto w = waker.lock();
    if (!w) return;
    if (auto p = w->unpark()) p->resume(asio::error::operation_aborted);
  }
};

template <class H>
struct ParkedImpl final : Waker::Parked {
  ParkedImpl(H h, asio::any_io_executor ex)
      : handler(std::move(h)),
        slot(asio::get_associated_cancellation_slot(*handler)),
        work(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}

  ~ParkedImpl() override {
    if (handler && slot.is_connected()) slot.clear();
  }

  void resume(error_code ec) override {
    if (!handler) return;
    auto ex = work;
    asio::post(ex, [h = std::move(*handler), slot = slot, work = std::move(work), ec]() mutable {
      // Our cancellation handler is no longer wanted once the wait is over.
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
    handler.reset();
  }

  std::optional<H> handler;
  asio::cancellation_slot slot;
  asio::any_io_executor work;
};

}  // namespace

std::shared_ptr<Waker> Waker::make() { return std::shared_ptr<Waker>(new Waker()); }

Waker::~Waker() = default;

void Waker::wake() {
  std::unique_ptr<Parked> p;
  {
    std::lock_guard lk(m_);
    fired_ = true;
    if (parked_) {
      p = std::move(parked_);
      fired_ = false;
      if (p->service) p->service->remove(this);
    }
    cv_.notify_all();
  }
  if (p) p->resume({});
}

void Waker::wake_at(Instant at) {
  if (!deadline_ || at < *deadline_) deadline_ = at;
}

void Waker::park(std::unique_ptr<Parked> p) {
  {
    std::lock_guard lk(m_);
    if (!fired_) {
      if (p->service) p->service->add(shared_from_this());
      parked_ = std::move(p);
      return;
    }
    fired_ = false;
  }
  p->resume({});
}

std::unique_ptr<Waker::Parked> Waker::unpark() {
  std::lock_guard lk(m_);
  if (parked_ && parked_->service) parked_->service->remove(this);
  return std::move(parked_);
}

asio::awaitable<void> Waker::wait() {
  std::optional<asio::steady_timer> timer;
  if (auto at = std::exchange(deadline_, std::nullopt)) {
    timer.emplace(co_await asio::this_coro::executor, *at);
    timer->async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto w = weak.lock()) w->wake();
    });
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [this](auto handler) {
        using H = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelParked>(CancelParked{weak_from_this()});
        auto p = std::make_unique<ParkedImpl<H>>(std::move(handler), ex);
        p->service = &asio::use_service<ParkService>(asio::query(p->work, asio::execution::context));
        park(std::move(p));
      },
      asio::use_awaitable);
}

void Waker::block() {
  std::unique_lock lk(m_);
  if (auto at = std::exchange(deadline_, std::nullopt)) {
    cv_.wait_until(lk, *at, [&] { return fired_; });
  } else {
    cv_.wait(lk, [&] { return fired_; });
  }
  fired_ = false;
}

void WaitList::add(const std::shared_ptr<Waker>& w) {
  for (const auto& x : ws_)
    if (x == w) return;
  ws_.push_back(w);
}

void WaitList::remove(const Waker* w) noexcept {
  auto it = std::find_if(ws_.begin(), ws_.end(), [&](const auto& x) { return x.get() == w; });
  if (it != ws_.end()) ws_.erase(it);
}

void Wakeups::add(std::shared_ptr<Waker> w) {
  if (!one_)
    one_ = std::move(w);
  else
    more_.push_back(std::move(w));
}

void Wakeups::take(WaitList& l) {
  if (l.ws_.empty()) return;
  if (more_.empty()) {
    more_.swap(l.ws_);
  } else {
    more_.insert(more_.end(), std::make_move_iterator(l.ws_.begin()), std::make_move_iterator(l.ws_.end()));
  }
  l.ws_.clear();
}

void Wakeups::wake() {
  // Taken out first: a wake may destroy a coroutine that itself wakes
  // others through a set of its own, never through this one.
  auto one = std::move(one_);
  auto more = std::move(more_);
  one_.reset();
  more_.clear();
  if (one) one->wake();
  for (auto& w : more) w->wake();
}

}  // namespace orvel_core::task
