#include "orvel_server/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvel_server::loopback {

Socket& Socket::operator=(Socket&& o) noexcept {
  std::swap(fd_, o.fd_);
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Dial dial(std::uint16_t port, std::chrono::milliseconds limit, Socket& out) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return Dial::Failed;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
  int error = rc == 0 ? 0 : errno;
  if (rc != 0 && error == EINPROGRESS) {
    pollfd p{s.fd(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return Dial::Failed;
    socklen_t len = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Dial::Failed;
  }
  if (error == ECONNREFUSED) return Dial::Refused;
  if (error != 0) return Dial::Failed;
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Dial::Failed;
  out = std::move(s);
  return Dial::Connected;
}

bool set_limits(const Socket& s, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  auto tv = [](std::chrono::milliseconds ms) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(ms.count() / 1000);
    t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return t;
  };
  const timeval r = tv(read), w = tv(write);
  return ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
         ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0;
}

bool write_all(const Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_all(const Socket& s, std::size_t most) {
  std::string got;
  char buf[16384];
  while (got.size() <= most) {
    const std::size_t room = most + 1 - got.size();
    const ssize_t n = ::recv(s.fd(), buf, room < sizeof buf ? room : sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::optional<std::uint16_t> status_of(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  const std::string_view word = rest.substr(0, rest.find(' '));
  if (word.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace orvel_server::loopback
