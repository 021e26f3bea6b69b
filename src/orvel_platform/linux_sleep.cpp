// The sleep watch: holds the login manager's sleep delay, reports announced
// sleep and resume, and lets the system sleep once the engine is ready.
// Built into the D-Bus module.

#include <deque>
#include <exception>
#include <memory>

#include <sdbus-c++/sdbus-c++.h>

#include "orvel_platform/dbus_parts.hpp"
#include "orvel_platform/linux_runtime.hpp"

namespace orvel_platform::linux_sys::bus {

namespace {

using detail::at_end;
using detail::Clock;
namespace asio = detail::asio;

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// The body of a PrepareForSleep signal: exactly one boolean.
std::optional<bool> announcement(sdbus::Signal& signal) {
  try {
    std::string type, contents;
    signal.peekType(type, contents);
    if (type != "b") return std::nullopt;
    bool sleeping = false;
    signal >> sleeping;
    signal.peekType(type, contents);
    if (!at_end(type)) return std::nullopt;
    return sleeping;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class SleepWatch final : public detail::BusWatch {
 public:
  SleepWatch(asio::io_context& ctx, SleepCallback callback, std::shared_ptr<detail::WatchLink> link,
             SleepWatchSettings settings)
      : BusWatch(ctx, std::move(link)), callback_(std::move(callback)), settings_(settings) {}

 private:
  void finish() override {
    lock_.reset();
    callback_ = nullptr;
    pump_.stop();
    manager_.reset();
    connection_.reset();
  }

  asio::awaitable<void> watch() override {
    try {
      connection_ = sdbus::createSystemBusConnection();
      manager_ = sdbus::createProxy(*connection_, kLogin, kLoginPath);
    } catch (const std::exception&) {
      co_return;
    }
    lock_ = take_inhibit(*manager_);
    try {
      manager_->registerSignalHandler(kManager, "PrepareForSleep", [this](sdbus::Signal& signal) {
        if (auto sleeping = announcement(signal)) {
          announcements_.push_back(*sleeping);
          wake_.poke();
        }
      });
      manager_->finishRegistration();
    } catch (const std::exception&) {
      co_return;
    }
    pump_.start(*connection_);

    for (;;) {
      if (link_->view().stopped) co_return;
      if (announcements_.empty()) {
        if (pump_.closed()) co_return;
        co_await wake_.wait_until(Clock::time_point::max());
        continue;
      }
      const bool sleeping = announcements_.front();
      announcements_.pop_front();
      if (sleeping) {
        co_await before_sleep();
      } else {
        auto fresh = take_inhibit(*manager_);
        pump_.kick();
        lock_ = std::move(fresh);
        callback_(false);
      }
    }
  }

  // Only an allow_sleep made after the announcement counts. The stop signal
  // waits until the lock is given up.
  asio::awaitable<void> before_sleep() {
    const uint64_t seen = link_->view().allows;
    callback_(true);
    if (!lock_) co_return;
    const auto deadline = Clock::now() + settings_.release_wait;
    for (;;) {
      const auto v = link_->view();
      if (v.allows != seen || v.allow_gone || Clock::now() >= deadline) break;
      co_await wake_.wait_until(deadline);
    }
    lock_.reset();
  }

  SleepCallback callback_;
  SleepWatchSettings settings_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> manager_;
  std::optional<InhibitLock> lock_;
  std::deque<bool> announcements_;
};

}  // namespace

std::optional<InhibitLock> take_inhibit(sdbus::IProxy& manager) {
  try {
    auto call = manager.createMethodCall(kManager, "Inhibit");
    call << "sleep" << "Tovra" << "Releasing mail leadership before sleep" << "delay";
    auto reply = manager.callMethod(call);
    std::string type, contents;
    reply.peekType(type, contents);
    if (type != "h") return std::nullopt;
    sdbus::UnixFd fd;
    reply >> fd;
    reply.peekType(type, contents);
    if (!at_end(type) || fd.get() < 0) return std::nullopt;
    return InhibitLock(fd.release());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<SleepGuard, SleepHandle>> start_sleep_monitor(SleepCallback callback,
                                                                      SleepWatchSettings settings) {
  auto link = std::make_shared<detail::WatchLink>();
  const bool started = detail::start_watch_thread(
      "orvel-linux-sleep", [callback = std::move(callback), link, settings](asio::io_context& ctx) mutable {
        return std::make_unique<SleepWatch>(ctx, std::move(callback), link, settings);
      });
  if (!started) return std::nullopt;
  return std::make_pair(SleepGuard(detail::stop_action(link)), SleepHandle(detail::allow_action(link)));
}

}  // namespace orvel_platform::linux_sys::bus
