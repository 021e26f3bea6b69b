#pragma once

// The Linux side of the platform facade: facts read from /proc, /sys,
// /etc/os-release and the D-Bus system bus, and the two watches (announced
// sleep, network state) that run on threads of their own. No operation here
// reports a failure: each answers with a fixed fallback instead.
//
// The readers that take a path read that file or folder in place of the real
// one; the operations without one read the real system.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "orvel_platform/platform.hpp"

namespace sdbus {
class IProxy;
class Message;
}  // namespace sdbus

namespace orvel_platform::linux_sys {

// ---- process and machine facts ----

// The PRETTY_NAME of /etc/os-release without surrounding quotes, else "Linux".
std::string os_version();
std::string os_version(const std::filesystem::path& os_release);

// VmRSS of /proc/self/status in KiB.
std::optional<uint64_t> process_rss_kib();
std::optional<uint64_t> process_rss_kib(const std::filesystem::path& status);

// A small kernel file as text without white space at either end; nothing when
// it is missing, unreadable or not UTF-8.
std::optional<std::string> sysfs(const std::filesystem::path& path);

// The power-profiles service's active profile, asked over the system bus within
// 200 ms; nothing when no service answers in time. Safe to call from inside an
// asynchronous runtime: the question is then asked on a thread of its own.
std::optional<std::string> active_profile();

// False under the "power-saver" profile, or on a battery discharging below 50%
// with no mains supply online; true otherwise, and whenever nothing can be read.
bool scrub_power_ok();
// The same rule for a profile already asked and a power-supply folder
// (normally /sys/class/power_supply).
bool scrub_power_ok(const std::optional<std::string>& profile,
                    const std::filesystem::path& power_supply);

// ---- sleep ----

// Called with true when the system announces that it is about to sleep, with
// false when it has resumed; on the watch's thread, and must return quickly.
using SleepCallback = std::function<void(bool)>;

// The login manager's sleep delay: an open descriptor; closing it lets the
// system sleep.
class InhibitLock {
 public:
  explicit InhibitLock(int fd) : fd_(fd) {}
  InhibitLock(InhibitLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InhibitLock& operator=(InhibitLock&& other) noexcept;
  InhibitLock(const InhibitLock&) = delete;
  InhibitLock& operator=(const InhibitLock&) = delete;
  ~InhibitLock();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Asks the login manager (a client object for org.freedesktop.login1 at
// /org/freedesktop/login1) for a sleep delay lock; nothing when it refuses or
// does not answer with exactly one descriptor.
std::optional<InhibitLock> take_inhibit(sdbus::IProxy& manager);

struct SleepWatchSettings {
  // How long an announced sleep waits for allow_sleep before it goes ahead.
  std::chrono::milliseconds release_wait{2500};
};

// Starts the thread that holds a sleep delay, reports each announcement and
// lets the system sleep once allow_sleep is called (or the release wait ends).
// Nothing when the thread cannot be started. Without a system bus the watch
// ends at once and the guard and handle do nothing; without a login manager it
// holds no lock and reports whatever is announced.
std::optional<std::pair<SleepGuard, SleepHandle>> start_sleep_monitor(
    SleepCallback callback, SleepWatchSettings settings = {});

// ---- network ----

// Called with each new network state, on the watch's thread; must return quickly.
using NetworkCallback = std::function<void(NetworkCondition)>;

// Unmetered when the routing table (normally /proc/net/route) has a default
// route that is up, else Offline.
NetworkCondition route_state();
NetworkCondition route_state(const std::filesystem::path& route_table);

// NetworkManager's state from its properties Connectivity and Metered, read
// through a client object for org.freedesktop.NetworkManager; nothing when
// either cannot be read. An unknown metering falls back to the routing table.
std::optional<NetworkCondition> network_manager_state(sdbus::IProxy& manager);
std::optional<NetworkCondition> network_manager_state(sdbus::IProxy& manager,
                                                      const std::filesystem::path& route_table);

// Whether a PropertiesChanged signal (sa{sv}as) may change NetworkManager's
// state: it is for org.freedesktop.NetworkManager and names Connectivity or
// Metered as changed or invalidated. A body of another form is not relevant.
bool network_manager_changed(sdbus::Message& message);

struct NetworkWatchSettings {
  std::filesystem::path route_table = "/proc/net/route";
  // How often the routing table is read when NetworkManager does not answer.
  std::chrono::milliseconds poll_every{15000};
};

// Starts the thread that follows NetworkManager over the system bus, or, when
// it does not answer at start, reads the routing table every poll_every; each
// state that differs from the one before is reported. Nothing when the thread
// cannot be started.
std::optional<NetworkGuard> start_network_monitor(NetworkCallback callback,
                                                  NetworkWatchSettings settings = {});

}  // namespace orvel_platform::linux_sys
