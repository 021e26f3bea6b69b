// The network watch: follows NetworkManager over the system bus, or the
// kernel's routing table when NetworkManager does not answer at start.
// Built into the D-Bus module; the routing table is read by the program's
// reader, handed in.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "orvel_platform/dbus_parts.hpp"
#include "orvel_platform/linux_runtime.hpp"

namespace orvel_platform::linux_sys::bus {

namespace {

using detail::at_end;
using detail::Clock;
using detail::RouteReader;
namespace asio = detail::asio;

constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

std::optional<uint32_t> read_u32_property(sdbus::IProxy& manager, const std::string& name) {
  try {
    const sdbus::Variant value = manager.getProperty(name).onInterface(kNm);
    if (!value.containsValueOfType<uint32_t>()) return std::nullopt;
    return value.get<uint32_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class NetworkWatch final : public detail::BusWatch {
 public:
  NetworkWatch(asio::io_context& ctx, NetworkCallback callback, std::shared_ptr<detail::WatchLink> link,
               NetworkWatchSettings settings, RouteReader read_routes)
      : BusWatch(ctx, std::move(link)),
        callback_(std::move(callback)),
        settings_(std::move(settings)),
        read_routes_(read_routes) {}

 private:
  enum class Outcome { Finished, Unavailable };

  void finish() override {
    callback_ = nullptr;
    drop_bus();
  }

  asio::awaitable<void> watch() override {
    try {
      connection_ = sdbus::createSystemBusConnection();
    } catch (const std::exception&) {
    }
    if (connection_) {
      if (co_await watch_network_manager() == Outcome::Finished) co_return;
      drop_bus();
    }
    co_await detail::follow_route_table(wake_, *link_, callback_, settings_, read_routes_);
  }

  asio::awaitable<Outcome> watch_network_manager() {
    try {
      manager_ = sdbus::createProxy(*connection_, kNm, kNmPath);
      properties_ = sdbus::createProxy(*connection_, kNm, kNmPath);
      properties_->registerSignalHandler(kProperties, "PropertiesChanged", [this](sdbus::Signal& signal) {
        if (network_manager_changed(signal)) {
          ++relevant_;
          wake_.poke();
        }
      });
      properties_->finishRegistration();
    } catch (const std::exception&) {
      co_return Outcome::Unavailable;
    }
    const auto first = network_manager_state(*manager_, settings_.route_table, read_routes_);
    if (!first) co_return Outcome::Unavailable;
    NetworkCondition last = *first;
    callback_(last);
    pump_.start(*connection_);

    for (;;) {
      if (link_->view().stopped) co_return Outcome::Finished;
      if (relevant_ > 0) {
        --relevant_;
        const auto now = network_manager_state(*manager_, settings_.route_table, read_routes_);
        pump_.kick();
        if (now && *now != last) {
          last = *now;
          callback_(last);
        }
        continue;
      }
      if (pump_.closed()) co_return Outcome::Finished;
      co_await wake_.wait_until(Clock::time_point::max());
    }
  }

  void drop_bus() {
    pump_.stop();
    properties_.reset();
    manager_.reset();
    connection_.reset();
  }

  NetworkCallback callback_;
  NetworkWatchSettings settings_;
  RouteReader read_routes_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> manager_;
  std::unique_ptr<sdbus::IProxy> properties_;
  uint64_t relevant_ = 0;
};

}  // namespace

std::optional<NetworkCondition> network_manager_state(sdbus::IProxy& manager,
                                                      const std::filesystem::path& route_table,
                                                      RouteReader read_routes) {
  const auto connectivity = read_u32_property(manager, "Connectivity");
  if (!connectivity) return std::nullopt;
  const auto metered = read_u32_property(manager, "Metered");
  if (!metered) return std::nullopt;
  // NMConnectivityState: 1 none, 2 portal, 3 limited, 4 full; NMMetered:
  // 1 yes, 2 no, 3 guess yes, 4 guess no, 0 unknown.
  switch (*connectivity) {
    case 1:
    case 2:
    case 3:
      return NetworkCondition::Offline;
    case 4:
      switch (*metered) {
        case 1:
        case 3:
          return NetworkCondition::Metered;
        case 2:
        case 4:
          return NetworkCondition::Unmetered;
        default:
          return read_routes(route_table);
      }
    default:
      return NetworkCondition::Unknown;
  }
}

bool network_manager_changed(sdbus::Message& message) {
  try {
    message.rewind(true);
    std::string type, contents;
    message.peekType(type, contents);
    if (type != "s") return false;
    std::string interface;
    message >> interface;
    message.peekType(type, contents);
    if (type != "a" || contents != "{sv}") return false;
    std::map<std::string, sdbus::Variant> changed;
    message >> changed;
    message.peekType(type, contents);
    if (type != "a" || contents != "s") return false;
    std::vector<std::string> invalidated;
    message >> invalidated;
    message.peekType(type, contents);
    if (!at_end(type)) return false;
    if (interface != kNm) return false;
    auto named = [&](const char* name) {
      return changed.count(name) > 0 ||
             std::find(invalidated.begin(), invalidated.end(), name) != invalidated.end();
    };
    return named("Connectivity") || named("Metered");
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<NetworkGuard> start_network_monitor(NetworkCallback callback, NetworkWatchSettings settings,
                                                  RouteReader read_routes) {
  auto link = std::make_shared<detail::WatchLink>();
  const bool started = detail::start_watch_thread(
      "orvel-linux-net",
      [callback = std::move(callback), link, settings = std::move(settings), read_routes](asio::io_context& ctx) mutable {
        return std::make_unique<NetworkWatch>(ctx, std::move(callback), link, std::move(settings), read_routes);
      });
  if (!started) return std::nullopt;
  return NetworkGuard(detail::stop_action(link));
}

}  // namespace orvel_platform::linux_sys::bus
