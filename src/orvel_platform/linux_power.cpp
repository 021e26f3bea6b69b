// The power-profiles probe: one question over the system bus, bounded in time,
// on a runtime of its own. Built into the D-Bus module.

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "orvel_platform/dbus_parts.hpp"
#include "orvel_platform/linux_runtime.hpp"

namespace orvel_platform::linux_sys::bus {

namespace {

using detail::Clock;
namespace asio = detail::asio;

constexpr auto kProbeLimit = std::chrono::milliseconds(200);

struct Service {
  const char* destination;
  const char* path;
  const char* interface;
};

constexpr std::array<Service, 2> kServices{{
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
     "org.freedesktop.UPower.PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles"},
}};

// Opening a connection waits for the bus's handshake, which a bus that does
// not answer would hold for far longer than the probe may take. It is opened
// on a thread of its own; when the probe gives up first, that thread drops
// the connection itself once the handshake ends.
class Connecting : public std::enable_shared_from_this<Connecting> {
 public:
  // Starts the thread; false when it cannot be started.
  bool start(std::function<void()> wake) {
    wake_ = std::move(wake);
    try {
      std::thread([self = shared_from_this()] { self->connect(); }).detach();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The connection once made (null when it failed); nothing while it is still
  // being made.
  std::optional<std::unique_ptr<sdbus::IConnection>> take() {
    std::lock_guard lock(m_);
    if (!done_) return std::nullopt;
    return std::move(connection_);
  }

  void abandon() {
    std::unique_ptr<sdbus::IConnection> late;
    std::lock_guard lock(m_);
    abandoned_ = true;
    wake_ = nullptr;
    late = std::move(connection_);
  }

 private:
  void connect() {
    detail::name_thread("orvel-ppd-probe");
    std::unique_ptr<sdbus::IConnection> made;
    try {
      made = sdbus::createSystemBusConnection();
    } catch (const std::exception&) {
    }
    std::lock_guard lock(m_);
    if (abandoned_) return;  // `made` is dropped here, on this thread
    connection_ = std::move(made);
    done_ = true;
    if (wake_) wake_();
  }

  std::mutex m_;
  bool done_ = false;
  bool abandoned_ = false;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::function<void()> wake_;
};

class Probe {
 public:
  explicit Probe(asio::io_context& ctx) : ctx_(ctx), wake_(ctx), pump_(ctx, [this] { wake_.poke(); }) {}

  asio::awaitable<void> run() {
    const auto deadline = Clock::now() + kProbeLimit;
    if (!co_await connect(deadline)) co_return;
    pump_.start(*connection_);
    for (const Service& service : kServices) {
      auto answer = co_await ask(service, deadline);
      if (!answer.has_value()) break;  // out of time
      if (*answer) {
        result = std::move(*answer);
        break;
      }
    }
    pump_.stop();
    proxy_.reset();
    connection_.reset();
  }

  std::optional<std::string> result;

 private:
  // The profile (or none when this service fails); nothing at all when the
  // time limit passed first.
  asio::awaitable<std::optional<std::optional<std::string>>> ask(const Service& service,
                                                                Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::nullopt;
    struct Outcome {
      bool done = false;
      std::optional<std::string> profile;
    };
    auto outcome = std::make_shared<Outcome>();
    try {
      proxy_ = sdbus::createProxy(*connection_, service.destination, service.path);
      auto call = proxy_->createMethodCall("org.freedesktop.DBus.Properties", "Get");
      call << service.interface << "ActiveProfile";
      const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(left);
      (void)proxy_->callMethod(
          call,
          [outcome, this](sdbus::MethodReply& reply, const sdbus::Error* error) {
            outcome->done = true;
            if (!error) {
              try {
                sdbus::Variant value;
                reply >> value;
                if (value.containsValueOfType<std::string>()) outcome->profile = value.get<std::string>();
              } catch (const std::exception&) {
              }
            }
            wake_.poke();
          },
          static_cast<uint64_t>(timeout.count()));
    } catch (const std::exception&) {
      co_return std::optional<std::string>{};
    }
    pump_.kick();
    while (!outcome->done && !pump_.closed() && Clock::now() < deadline) co_await wake_.wait_until(deadline);
    if (outcome->done || pump_.closed()) co_return std::move(outcome->profile);
    co_return std::nullopt;
  }

  asio::awaitable<bool> connect(Clock::time_point deadline) {
    auto connecting = std::make_shared<Connecting>();
    if (!connecting->start(detail::posting_wake(ctx_, wake_))) co_return false;
    for (;;) {
      if (auto made = connecting->take()) {
        connection_ = std::move(*made);
        co_return connection_ != nullptr;
      }
      if (Clock::now() >= deadline) break;
      co_await wake_.wait_until(deadline);
    }
    connecting->abandon();
    co_return false;
  }

  asio::io_context& ctx_;
  detail::Wakeup wake_;
  detail::BusPump pump_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace

// Builds the probe's runtime, asks, and discards the runtime.
std::optional<std::string> active_profile() {
  std::unique_ptr<asio::io_context> ctx;
  try {
    ctx = std::make_unique<asio::io_context>(1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    Probe probe(*ctx);
    asio::co_spawn(*ctx, probe.run(), asio::detached);
    ctx->run();
    return std::move(probe.result);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvel_platform::linux_sys::bus
