#pragma once

// The D-Bus module: the code that speaks D-Bus (sdbus-c++ and what it pulls
// in) is built into a shared module of its own, liborvel-dbus.so, written beside
// the programs, and loaded on the first operation that needs the bus, so that
// a command that never speaks D-Bus does not pay for loading it. The module's
// one exported function answers the table below; the rest of orvel_platform
// calls the bus only through it. Program and module are built from the same
// sources: the table's types are shared as they are, and a module whose table
// differs in version or size is refused.
//
// Without the module each operation answers what it answers when no bus is
// there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel_core/module.hpp"
#include "orvel_platform/linux_runtime.hpp"
#include "orvel_platform/linux_sys.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_platform/secrets.hpp"

namespace orvel_platform::dbus {

// The module's file name, looked for in the program's own folder only.
inline constexpr const char* kModuleFile = "liborvel-dbus.so";
// The name of the module's one exported function (an Entry).
inline constexpr const char* kEntryName = "orvel_dbus_operations";
// Raised whenever the table changes.
inline constexpr uint32_t kVersion = 1;

// The message of the credential store's connection failure when no Secret
// Service can be reached at all (no session bus, or no module to reach it).
inline constexpr std::string_view kNoSecretService = "no secret service provider or dbus session found";

// An open Secret Service session and its connection, owned by the module.
struct SecretSession;

// Receives the bytes of a secret, which are wiped as soon as it returns.
using SecretSink = void (*)(void* context, std::string_view bytes);

// What the module does. Every operation answers for itself and throws nothing.
struct Operations {
  uint32_t version = kVersion;
  uint32_t size = sizeof(Operations);

  // The power-profiles service's active profile, asked within the time limit on
  // the calling thread, which must not be running an Asio runtime.
  std::optional<std::string> (*active_profile)() = nullptr;

  std::optional<std::pair<SleepGuard, SleepHandle>> (*start_sleep_monitor)(linux_sys::SleepCallback callback,
                                                                            linux_sys::SleepWatchSettings settings) =
      nullptr;
  std::optional<linux_sys::InhibitLock> (*take_inhibit)(sdbus::IProxy& manager) = nullptr;

  // The routing table is read through `read_routes`, the program's own reader.
  std::optional<NetworkGuard> (*start_network_monitor)(linux_sys::NetworkCallback callback,
                                                       linux_sys::NetworkWatchSettings settings,
                                                       linux_sys::detail::RouteReader read_routes) = nullptr;
  std::optional<NetworkCondition> (*network_manager_state)(sdbus::IProxy& manager,
                                                           const std::filesystem::path& route_table,
                                                           linux_sys::detail::RouteReader read_routes) = nullptr;
  bool (*network_manager_changed)(sdbus::Message& message) = nullptr;

  // A session with the Secret Service on the session bus; the failure as
  // Keychain::connect reports it. Closed (and freed) by secret_close.
  secrets::Result<SecretSession*> (*secret_open)() = nullptr;
  void (*secret_close)(SecretSession* session) = nullptr;
  // The secret of the first unlocked item of (service, handle), given to `sink`.
  secrets::Result<void> (*secret_get)(SecretSession& session, const std::string& service, const std::string& handle,
                                      SecretSink sink, void* context) = nullptr;
  secrets::Result<void> (*secret_set)(SecretSession& session, const std::string& service, const std::string& handle,
                                      std::string_view secret) = nullptr;
  secrets::Result<void> (*secret_remove)(SecretSession& session, const std::string& service,
                                         const std::string& handle) = nullptr;
};

// The type of the module's exported function: the table, which lives as long
// as the module.
using Entry = const Operations* (*)();

// ---- in the program ----

// The module as loaded from a folder: its operations, or why there are none.
using Loaded = orvel_core::module::Loaded<Operations>;

// Loads `folder`/liborvel-dbus.so and checks its table. A module once loaded
// stays loaded to the end of the process; loading the same file again gives
// the same table.
Loaded load(const std::filesystem::path& folder);

// The process's module: loaded from the folder of the running program on the
// first call (from any thread), never from anywhere else; later calls give
// the same answer. Null when it cannot be loaded, which is written once to
// standard error.
const Operations* operations();

namespace testing {

// While it lives, operations() answers `loaded` instead (null operations: as
// if the module were missing). One at a time.
class UseModule {
 public:
  explicit UseModule(Loaded loaded);
  UseModule(const UseModule&) = delete;
  UseModule& operator=(const UseModule&) = delete;
  ~UseModule();

 private:
  Loaded loaded_;
};

}  // namespace testing

}  // namespace orvel_platform::dbus
