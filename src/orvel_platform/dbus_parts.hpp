#pragma once

// The D-Bus module's side: the operations its files define, which
// dbus_entry.cpp gathers into the module's table. Only the module's files
// include this header; the program reaches them through the table alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_platform/dbus_module.hpp"
#include "orvel_platform/linux_runtime.hpp"
#include "orvel_platform/linux_sys.hpp"
#include "orvel_platform/secrets.hpp"

namespace orvel_platform::linux_sys::bus {

// linux_power.cpp
std::optional<std::string> active_profile();

// linux_sleep.cpp
std::optional<InhibitLock> take_inhibit(sdbus::IProxy& manager);
std::optional<std::pair<SleepGuard, SleepHandle>> start_sleep_monitor(SleepCallback callback,
                                                                      SleepWatchSettings settings);

// linux_network.cpp
std::optional<NetworkCondition> network_manager_state(sdbus::IProxy& manager,
                                                      const std::filesystem::path& route_table,
                                                      detail::RouteReader read_routes);
bool network_manager_changed(sdbus::Message& message);
std::optional<NetworkGuard> start_network_monitor(NetworkCallback callback, NetworkWatchSettings settings,
                                                  detail::RouteReader read_routes);

}  // namespace orvel_platform::linux_sys::bus

namespace orvel_platform::secrets::bus {

// secret_service.cpp
Result<dbus::SecretSession*> open();
void close(dbus::SecretSession* session);
Result<void> get(dbus::SecretSession& session, const std::string& service, const std::string& handle,
                 dbus::SecretSink sink, void* context);
Result<void> set(dbus::SecretSession& session, const std::string& service, const std::string& handle,
                 std::string_view secret);
Result<void> remove(dbus::SecretSession& session, const std::string& service, const std::string& handle);

}  // namespace orvel_platform::secrets::bus
