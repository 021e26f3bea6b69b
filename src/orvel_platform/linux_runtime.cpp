// What the watches share, built into both the library and the D-Bus module.

#include "orvel_platform/linux_runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel_platform::linux_sys::detail {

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

asio::awaitable<void> Watch::run() {
  link_->attach(posting_wake(ctx_, wake_));
  try {
    co_await watch();
  } catch (const std::exception&) {
  }
  finish();
  link_->detach();
}

asio::awaitable<void> follow_route_table(Wakeup& wake, const WatchLink& link, const NetworkCallback& callback,
                                         const NetworkWatchSettings& settings, RouteReader read) {
  std::optional<NetworkCondition> last;
  for (;;) {
    const auto now = read(settings.route_table);
    if (now != last) {
      last = now;
      callback(now);
    }
    const auto deadline = Clock::now() + settings.poll_every;
    for (;;) {
      if (link.view().stopped) co_return;
      if (Clock::now() >= deadline) break;
      co_await wake.wait_until(deadline);
    }
  }
}

bool start_watch_thread(std::string name, std::function<std::unique_ptr<Watch>(asio::io_context&)> make) {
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
      std::unique_ptr<Watch> watch = make(*ctx);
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

namespace orvel_platform::linux_sys {

InhibitLock& InhibitLock::operator=(InhibitLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InhibitLock::~InhibitLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvel_platform::linux_sys
