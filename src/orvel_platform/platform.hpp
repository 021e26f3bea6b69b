#pragma once

// Facts about the machine and the process, and the few file-system acts whose
// form differs between operating systems. On Linux each operation forwards to
// orvel_platform::linux_sys or is a plain file-system call. The facts are read
// on demand and never fail: a missing file or service gives a fixed fallback.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "orvel_core/result.hpp"

namespace orvel_platform {

// The display version "{version} ({build}) · {commit}" from facts fixed when the
// program was built. The package version argument does not enter the text.
std::string build_version(std::string_view package_version);

// The operating system's name for people ("Linux" when it cannot be told); never empty.
std::string os_version();

// The process's resident size in KiB, or nothing when the kernel does not say.
std::optional<uint64_t> process_rss_kib();

// Whether an integrity scrub may run now: not under the "power-saver" profile,
// and not on a discharging battery below half without mains power.
bool scrub_power_ok();

// Renames `from` over `to`, atomically within one file system. Callers write the
// whole new content to a file beside the target, flush and close it first.
orvel_core::Result<void, std::error_code> atomic_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

// Leaves `path` an existing directory without group or other permission bits:
// an existing directory is tightened (a failure to tighten is not reported), a
// missing one is made with its parents, mode 0700. A path that is something
// other than a directory gives the file-exists error.
orvel_core::Result<void, std::error_code> restrict_owner_dir(const std::filesystem::path& path);

// The form of a path that the database opens; the same path on Linux.
std::filesystem::path long_path(const std::filesystem::path& path);

// The network state the network watch reports.
enum class NetworkCondition : uint8_t {
  Unknown,    // the network manager cannot tell whether the machine is connected
  Offline,    // no usable connection
  Unmetered,  // connected, and nothing says the connection is metered
  Metered,    // connected over a metered connection
};

namespace detail {
// Holds an action that runs once, on the thread that drops the holder.
class ReleaseOnDrop {
 public:
  ReleaseOnDrop() = default;
  explicit ReleaseOnDrop(std::function<void()> release) : release_(std::move(release)) {}
  ReleaseOnDrop(ReleaseOnDrop&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  ReleaseOnDrop& operator=(ReleaseOnDrop&& other) noexcept {
    if (this != &other) {
      drop();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ReleaseOnDrop(const ReleaseOnDrop&) = delete;
  ReleaseOnDrop& operator=(const ReleaseOnDrop&) = delete;
  ~ReleaseOnDrop() { drop(); }

 private:
  // The action is taken out first so that it can run only once.
  void drop() noexcept {
    auto release = std::exchange(release_, nullptr);
    if (release) release();
  }
  std::function<void()> release_;
};
}  // namespace detail

// Keeps the sleep watch running; dropping it ends the watch.
class SleepGuard : public detail::ReleaseOnDrop {
 public:
  using ReleaseOnDrop::ReleaseOnDrop;
};

// Keeps the network watch running; dropping it ends the watch.
class NetworkGuard : public detail::ReleaseOnDrop {
 public:
  using ReleaseOnDrop::ReleaseOnDrop;
};

// Lets the sleep watch release its sleep delay early. allow_sleep may be called
// from any thread, any number of times; a handle without an action does nothing.
class SleepHandle {
 public:
  SleepHandle() = default;
  explicit SleepHandle(std::function<void()> allow) : allow_(std::move(allow)) {}
  SleepHandle(SleepHandle&&) noexcept = default;
  SleepHandle& operator=(SleepHandle&&) noexcept = default;
  SleepHandle(const SleepHandle&) = delete;
  SleepHandle& operator=(const SleepHandle&) = delete;

  void allow_sleep() const {
    if (allow_) allow_();
  }

 private:
  std::function<void()> allow_;
};

}  // namespace orvel_platform
