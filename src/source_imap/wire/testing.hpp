#pragma once

// For tests: a scripted IMAP server on 127.0.0.1 (one connection, played by
// a function on its own thread with blocking socket calls), and a client
// side that runs one piece of work on a fresh Wire over plain TCP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "source_imap/wire/transport.hpp"
#include "source_imap/wire/wire.hpp"

namespace source_imap::wire::testing {

// A loopback port nobody listens on: bound, read back, closed.
inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ScriptedServer {
 public:
  // `play` gets the accepted connection; the socket is closed when it returns.
  explicit ScriptedServer(std::function<void(int)> play) : play_(std::move(play)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      play_(c);
      ::close(c);
    });
  }
  ~ScriptedServer() { finish(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Waits for the script to end. A connection still waiting to be accepted
  // gets its script; only a listener nobody reached is shut.
  void finish() {
    if (!thread_.joinable()) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> play_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One line from the client, CRLF included; empty at the end of the stream.
inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
  }
  return line;
}

inline std::string read_exactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the client still sends, until it closes.
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Untagged FETCH responses of 64 KiB literals, at least `bytes` in all: a
// server that floods the client with data.
inline std::string fetch_flood(uint64_t bytes) {
  const std::string body(65536, 'x');
  std::string out;
  for (int n = 1; out.size() < bytes; ++n)
    out += "* " + std::to_string(n) + " FETCH (BODY[] {65536}\r\n" + body + ")\r\n";
  return out;
}

// Runs `act` on a Wire connected to `port` (no greeting expected) and
// returns what it gave. The Wire is dropped, closing the socket, before this
// returns.
template <class T>
T with_wire(uint16_t port, Sizing sizing, std::function<boost::asio::awaitable<T>(Wire&)> act) {
  namespace asio = boost::asio;
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        Wire wire(Stream(plain_transport(std::move(socket))), make_client(sizing, false), data_limit(sizing));
        out.emplace(co_await act(wire));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace source_imap::wire::testing
