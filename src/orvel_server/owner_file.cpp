#include "orvel_server/owner_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvel_server {

orvel_core::Result<void, IoError> write_owner_only(const std::filesystem::path& temp,
                                                   const std::filesystem::path& target, std::string_view text) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return orvel_core::Err(IoError::of(errno));
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return orvel_core::Err(IoError::of(error));
  };
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  ::close(fd);
  return {};
}

}  // namespace orvel_server
