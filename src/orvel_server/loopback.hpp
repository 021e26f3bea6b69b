#pragma once

// The blocking socket steps of the one-shot loopback clients (the stop
// request and the command line's calls): connect within a limit, socket time
// limits, write everything, read until the peer closes, and the status of an
// answer's first line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_server::loopback {

// A socket closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class Dial : std::uint8_t { Connected, Refused, Failed };

// Connects to 127.0.0.1:port within `limit`; the socket is blocking again on
// return.
Dial dial(std::uint16_t port, std::chrono::milliseconds limit, Socket& out);

// Sets the socket's read and write time limits.
bool set_limits(const Socket& s, std::chrono::milliseconds read, std::chrono::milliseconds write);

bool write_all(const Socket& s, std::string_view bytes);

// Reads until the peer closes, at most `most` bytes plus one (so that an
// answer over the limit is seen as such); none on a read failure.
std::optional<std::string> read_all(const Socket& s, std::size_t most);

// The second space-separated word of a status line as a number up to 65535.
std::optional<std::uint16_t> status_of(std::string_view line);

}  // namespace orvel_server::loopback
