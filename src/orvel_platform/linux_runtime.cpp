#include "orvel_platform/linux_runtime.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sdbus-c++/IConnection.h>

namespace orvel_platform::linux_sys::detail {

namespace {

// sd-bus states its deadlines in CLOCK_MONOTONIC microseconds, the clock
// behind steady_clock here.
Clock::time_point from_monotonic_us(uint64_t us) {
  constexpr auto kMaxUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
  if (us >= static_cast<uint64_t>(kMaxUs)) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::microseconds(static_cast<int64_t>(us))));
}

}  // namespace

void name_thread(std::string_view name) {
  char buf[16];
  const size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  (void)::pthread_setname_np(::pthread_self(), buf);
}

bool in_runtime() {
  // Asio marks every thread inside a scheduler's run() on this stack.
  return asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

asio::awaitable<void> Wakeup::wait_until(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

BusPump::BusPump(asio::io_context& ctx, std::function<void()> on_closed)
    : ctx_(ctx), fd_(ctx), timer_(ctx), on_closed_(std::move(on_closed)) {}

BusPump::~BusPump() { stop(); }

void BusPump::start(sdbus::IConnection& connection) {
  connection_ = &connection;
  running_ = true;
  int fd = -1;
  try {
    fd = connection.getEventLoopPollData().fd;
  } catch (const std::exception&) {
  }
  boost::system::error_code ec;
  if (fd >= 0) fd_.assign(fd, ec);
  if (fd < 0 || ec) {
    stop();
    closed_ = true;
    if (on_closed_) on_closed_();
    return;
  }
  asio::co_spawn(ctx_, loop(), asio::detached);
}

void BusPump::kick() { timer_.cancel(); }

void BusPump::stop() {
  running_ = false;
  connection_ = nullptr;
  timer_.cancel();
  // The descriptor belongs to the connection: give it back, never close it.
  if (fd_.is_open()) (void)fd_.release();
}

asio::awaitable<void> BusPump::loop() {
  while (running_) {
    short events = 0;
    Clock::time_point deadline = Clock::time_point::max();
    try {
      while (connection_->processPendingRequest()) {
        if (!running_) co_return;
      }
      const auto poll = connection_->getEventLoopPollData();
      events = poll.events;
      if (poll.timeout_usec != std::numeric_limits<uint64_t>::max())
        deadline = from_monotonic_us(poll.timeout_usec);
    } catch (const std::exception&) {
      if (!running_) co_return;
      stop();
      closed_ = true;
      if (on_closed_) on_closed_();
      co_return;
    }
    if (!running_) co_return;
    // The reactor reports a descriptor's readiness once, as it changes. sd-bus
    // has just read the socket dry, so a wait started now, before the reactor
    // runs again, cannot miss data that arrives later. A wait still pending
    // from an earlier round stays; it would see that data as well.
    if (!read_pending_) {
      read_pending_ = true;
      fd_.async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code&) {
        read_pending_ = false;
        timer_.cancel();
      });
    }
    if ((events & POLLOUT) && !write_pending_) {
      write_pending_ = true;
      fd_.async_wait(asio::posix::descriptor_base::wait_write, [this](const boost::system::error_code&) {
        write_pending_ = false;
        timer_.cancel();
      });
    }
    timer_.expires_at(deadline);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void WatchLink::attach(std::function<void()> wake) {
  std::lock_guard lock(m_);
  wake_ = std::move(wake);
}

void WatchLink::detach() {
  std::lock_guard lock(m_);
  wake_ = nullptr;
}

WatchLink::View WatchLink::view() const {
  std::lock_guard lock(m_);
  return v_;
}

template <class F>
void WatchLink::change(F&& f) {
  // The wake-up is made under the lock so that a detaching watch never sees
  // one arrive after it has gone.
  std::lock_guard lock(m_);
  f(v_);
  if (wake_) wake_();
}

void WatchLink::stop() {
  change([](View& v) { v.stopped = true; });
}

void WatchLink::allow() {
  change([](View& v) { ++v.allows; });
}

void WatchLink::drop_allow() {
  change([](View& v) { v.allow_gone = true; });
}

std::function<void()> stop_action(std::shared_ptr<WatchLink> link) {
  auto sender = std::make_shared<StopSender>(std::move(link));
  return [sender] { sender->send(); };
}

std::function<void()> allow_action(std::shared_ptr<WatchLink> link) {
  auto sender = std::make_shared<AllowSender>(std::move(link));
  return [sender] { sender->send(); };
}

std::function<void()> posting_wake(asio::io_context& ctx, Wakeup& wakeup) {
  return [ex = ctx.get_executor(), w = &wakeup] { asio::post(ex, [w] { w->poke(); }); };
}

asio::awaitable<void> BusWatch::run() {
  link_->attach(posting_wake(ctx_, wake_));
  try {
    co_await watch();
  } catch (const std::exception&) {
  }
  finish();
  link_->detach();
}

bool start_watch_thread(std::string name, std::function<std::unique_ptr<BusWatch>(asio::io_context&)> make) {
  auto body = [name = std::move(name), make = std::move(make)] {
    name_thread(name);
    std::unique_ptr<asio::io_context> ctx;
    try {
      ctx = std::make_unique<asio::io_context>(1);
    } catch (const std::exception&) {
      return;
    }
    try {
      // The watch goes before its runtime does.
      std::unique_ptr<BusWatch> watch = make(*ctx);
      asio::co_spawn(*ctx, watch->run(), asio::detached);
      ctx->run();
    } catch (const std::exception&) {
    }
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace orvel_platform::linux_sys::detail
