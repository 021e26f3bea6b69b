#pragma once

// What the service takes of the process before anything else starts: the
// profile's service lock, held for the service's whole life, and the open-files
// limit raised so that many connections fit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "orvel_core/result.hpp"

namespace orvel_server::service {

inline constexpr std::uint64_t kOpenFilesTarget = 10240;

// An exclusive advisory lock on `service.lock`, released when dropped.
class ServiceLock {
 public:
  enum class Refusal { Held, Failed };
  struct Error {
    Refusal refusal = Refusal::Failed;
    std::error_code code;  // for Failed
  };

  // Tries every `step` until `wait` has passed while another process holds
  // the lock; Held after that, Failed on any other error.
  static orvel_core::Result<ServiceLock, Error> take(const std::filesystem::path& profile,
                                                     std::chrono::milliseconds wait,
                                                     std::chrono::milliseconds step);

  ServiceLock(ServiceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ServiceLock& operator=(ServiceLock&&) = delete;
  ~ServiceLock();

 private:
  explicit ServiceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The soft limit to set for a soft and hard limit, or none to leave it: the
// smaller of the hard limit and the target, never lower than it was.
std::optional<std::uint64_t> raised_soft_limit(std::uint64_t soft, std::uint64_t hard);

// Raises the soft open-files limit; gives the error of setting it, if any,
// and the soft limit as it then reads.
struct OpenFiles {
  std::uint64_t limit = 0;
  std::optional<std::error_code> error;
};
OpenFiles raise_open_files();

}  // namespace orvel_server::service
