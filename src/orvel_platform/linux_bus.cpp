// The pump of a bus connection: sd-bus's I/O fed through an Asio runtime.
// Built only into the D-Bus module.

#include <poll.h>

#include <exception>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sdbus-c++/IConnection.h>

#include "orvel_platform/linux_runtime.hpp"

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

}  // namespace orvel_platform::linux_sys::detail
