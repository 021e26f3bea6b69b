// The program's side of the D-Bus module: loading it from the program's own
// folder on first use, and the operations of linux_sys and the credential
// store that go to the bus, each with the answer it gives when no bus is
// there for when the module cannot be loaded.

#include "orvel_platform/dbus_module.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "orvel_core/module.hpp"
#include "orvel_platform/linux_runtime.hpp"
#include "orvel_platform/secret_service.hpp"

namespace orvel_platform::dbus {

namespace {

// The module a test put in place of the program's own; none in the product.
std::atomic<const Loaded*> g_replaced{nullptr};

}  // namespace

Loaded load(const std::filesystem::path& folder) {
  return orvel_core::module::load<Operations>(folder / kModuleFile, kEntryName);
}

const Operations* operations() {
  if (const Loaded* replaced = g_replaced.load(std::memory_order_acquire)) return replaced->operations;
  static const Loaded loaded = [] {
    Loaded l = orvel_core::module::load_beside_program<Operations>(kModuleFile, kEntryName);
    if (!l.operations) std::fprintf(stderr, "orvelctl: D-Bus is not available: %s\n", l.failure.c_str());
    return l;
  }();
  return loaded.operations;
}

namespace testing {

UseModule::UseModule(Loaded loaded) : loaded_(std::move(loaded)) {
  g_replaced.store(&loaded_, std::memory_order_release);
}

UseModule::~UseModule() { g_replaced.store(nullptr, std::memory_order_release); }

}  // namespace testing

}  // namespace orvel_platform::dbus

namespace orvel_platform::linux_sys {

namespace {

namespace asio = detail::asio;

NetworkCondition read_routes(const std::filesystem::path& route_table) { return route_state(route_table); }

// The network watch where the bus cannot be asked: the routing table alone.
class RouteWatch final : public detail::Watch {
 public:
  RouteWatch(asio::io_context& ctx, NetworkCallback callback, std::shared_ptr<detail::WatchLink> link,
             NetworkWatchSettings settings)
      : Watch(ctx, std::move(link)), callback_(std::move(callback)), settings_(std::move(settings)) {}

 private:
  asio::awaitable<void> watch() override {
    co_await detail::follow_route_table(wake_, *link_, callback_, settings_, &read_routes);
  }
  void finish() override { callback_ = nullptr; }

  NetworkCallback callback_;
  NetworkWatchSettings settings_;
};

}  // namespace

std::optional<std::string> active_profile() {
  const dbus::Operations* ops = dbus::operations();
  if (!ops) return std::nullopt;
  if (!detail::in_runtime()) return ops->active_profile();
  // A nested runtime must not block the caller's runtime thread: the probe
  // gets a thread of its own and the caller waits for it.
  std::optional<std::string> result;
  try {
    std::thread probe([&result, ops] {
      detail::name_thread("orvel-ppd-probe");
      result = ops->active_profile();
    });
    probe.join();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return result;
}

std::optional<InhibitLock> take_inhibit(sdbus::IProxy& manager) {
  const dbus::Operations* ops = dbus::operations();
  if (!ops) return std::nullopt;
  return ops->take_inhibit(manager);
}

std::optional<std::pair<SleepGuard, SleepHandle>> start_sleep_monitor(SleepCallback callback,
                                                                      SleepWatchSettings settings) {
  const dbus::Operations* ops = dbus::operations();
  // As without a system bus: a guard and a handle that do nothing.
  if (!ops) return std::make_pair(SleepGuard(), SleepHandle());
  return ops->start_sleep_monitor(std::move(callback), settings);
}

std::optional<NetworkCondition> network_manager_state(sdbus::IProxy& manager) {
  return network_manager_state(manager, "/proc/net/route");
}

std::optional<NetworkCondition> network_manager_state(sdbus::IProxy& manager,
                                                      const std::filesystem::path& route_table) {
  const dbus::Operations* ops = dbus::operations();
  if (!ops) return std::nullopt;
  return ops->network_manager_state(manager, route_table, &read_routes);
}

bool network_manager_changed(sdbus::Message& message) {
  const dbus::Operations* ops = dbus::operations();
  return ops && ops->network_manager_changed(message);
}

std::optional<NetworkGuard> start_network_monitor(NetworkCallback callback, NetworkWatchSettings settings) {
  if (const dbus::Operations* ops = dbus::operations())
    return ops->start_network_monitor(std::move(callback), std::move(settings), &read_routes);
  // As without a system bus: the routing table, read every poll_every.
  auto link = std::make_shared<detail::WatchLink>();
  const bool started = detail::start_watch_thread(
      "orvel-linux-net", [callback = std::move(callback), link, settings = std::move(settings)](asio::io_context& ctx) mutable {
        return std::make_unique<RouteWatch>(ctx, std::move(callback), link, std::move(settings));
      });
  if (!started) return std::nullopt;
  return NetworkGuard(detail::stop_action(link));
}

}  // namespace orvel_platform::linux_sys

namespace orvel_platform::secrets {

// The module's session, closed through the module that opened it.
struct Keychain::Bus {
  const dbus::Operations* ops = nullptr;
  dbus::SecretSession* session = nullptr;

  Bus(const dbus::Operations* o, dbus::SecretSession* s) : ops(o), session(s) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() { ops->secret_close(session); }
};

Keychain::Keychain(std::unique_ptr<Bus> bus, std::string service, std::string handle)
    : bus_(std::move(bus)), service_(std::move(service)), handle_(std::move(handle)) {}

Keychain::~Keychain() = default;

namespace {

// Whether a session bus may be there to connect to. The bus library finds
// it by DBUS_SESSION_BUS_ADDRESS, else at "bus" in XDG_RUNTIME_DIR; with
// neither there is none, and the module (with the libraries it loads) need
// not be loaded to learn that, which spares a profile that keeps its
// credentials in files the cost on every connection.
bool session_bus_possible() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run) return false;
  struct stat st {};
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

Result<std::unique_ptr<Keychain>> Keychain::connect(std::string service, std::string handle) {
  if (!dbus::g_replaced.load(std::memory_order_acquire) && !session_bus_possible()) {
    // As the module answers without a session bus.
    SecretError out{SecretError::Kind::Platform, std::string(dbus::kNoSecretService)};
    out.cause = std::make_shared<const SecretError>(SecretError{SecretError::Kind::Platform, "no session bus"});
    return orvel_core::Err(std::move(out));
  }
  const dbus::Operations* ops = dbus::operations();
  if (!ops) {
    // As without a session bus.
    SecretError out{SecretError::Kind::Platform, std::string(dbus::kNoSecretService)};
    out.cause = std::make_shared<const SecretError>(
        SecretError{SecretError::Kind::Platform, "the D-Bus module cannot be loaded"});
    return orvel_core::Err(std::move(out));
  }
  ORVEL_TRY_ASSIGN(dbus::SecretSession * session, ops->secret_open());
  auto bus = std::make_unique<Bus>(ops, session);
  return std::unique_ptr<Keychain>(new Keychain(std::move(bus), std::move(service), std::move(handle)));
}

Result<orvel_core::SecretText> Keychain::get() {
  orvel_core::SecretText text;
  auto sink = [](void* context, std::string_view bytes) { static_cast<orvel_core::SecretText*>(context)->assign(bytes); };
  ORVEL_TRY(bus_->ops->secret_get(*bus_->session, service_, handle_, sink, &text));
  return text;
}

Result<void> Keychain::set(std::string_view secret) {
  return bus_->ops->secret_set(*bus_->session, service_, handle_, secret);
}

Result<void> Keychain::remove() { return bus_->ops->secret_remove(*bus_->session, service_, handle_); }

bool absent(const SecretError& e) noexcept {
  if (e.kind != SecretError::Kind::Platform) return false;
  if (e.message == dbus::kNoSecretService) return true;
  return e.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         e.name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace orvel_platform::secrets
