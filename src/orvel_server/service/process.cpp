#include "orvel_server/service/process.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvel_server::service {

orvel_core::Result<ServiceLock, ServiceLock::Error> ServiceLock::take(const std::filesystem::path& profile,
                                                                    std::chrono::milliseconds wait,
                                                                    std::chrono::milliseconds step) {
  auto file = profile / "service.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return orvel_core::Err(Error{Refusal::Failed, std::error_code(errno, std::system_category())});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ServiceLock(fd);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return orvel_core::Err(Error{Refusal::Failed, std::error_code(e, std::system_category())});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return orvel_core::Err(Error{Refusal::Held, {}});
    }
    std::this_thread::sleep_for(step);
  }
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> raised_soft_limit(std::uint64_t soft, std::uint64_t hard) {
  auto target = std::min(hard, kOpenFilesTarget);
  if (soft >= target) return std::nullopt;
  return target;
}

OpenFiles raise_open_files() {
  OpenFiles out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    std::uint64_t hard = lim.rlim_max == RLIM_INFINITY ? UINT64_MAX : lim.rlim_max;
    std::uint64_t soft = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
    if (auto want = raised_soft_limit(soft, hard)) {
      rlimit next = lim;
      next.rlim_cur = static_cast<rlim_t>(*want);
      if (::setrlimit(RLIMIT_NOFILE, &next) != 0) out.error = std::error_code(errno, std::system_category());
    }
  } else {
    out.error = std::error_code(errno, std::system_category());
  }
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    out.limit = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
  return out;
}

}  // namespace orvel_server::service
