#pragma once

// A stand-in for the service running on a profile, for tests: a loopback
// HTTP server answering scripted routes and recording every request, and the
// service's registration (service.json, owner-only) with service.lock held.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace orvel_server::registration_testing {

struct Seen {
  std::string method, path, head, body;
};

// A socket listening on 127.0.0.1 at a port the system chose: (socket, port).
inline std::pair<int, std::uint16_t> loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(fd, 16);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return {fd, ntohs(at.sin_port)};
}

// Reads one request from connection `c`: its head and as much body as its
// Content-Length asks for, or what came before the peer stopped sending.
inline std::string read_request(int c) {
  std::string got;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  while (true) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = got.find("Content-Length: ");
        want = at == std::string::npos || at > head_end ? 0 : std::stoul(got.substr(at + 16));
      }
    }
    if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
  }
  return got;
}

struct Reply {
  int status = 200;
  std::string body;
  std::string raw;      // sent instead of a built answer when set
  bool silent = false;  // read the request, then say nothing until closed
};

class Server {
 public:
  Server() {
    std::tie(fd_, port_) = loopback_listener();
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() { close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops listening: the port then refuses connections.
  void close() {
    if (fd_ < 0) return;
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    held_.clear();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer to "METHOD PATH"; a route without one answers 404.
  void on(const std::string& method_path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[method_path] = std::move(reply);
  }
  // Closes the listener after answering the stop route.
  void stop_on_request() { close_on_stop_ = true; }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      if (handle(c)) ::close(c);
      else held_.push_back(c);
      if (stop_now_) {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
    }
  }

  // False when the connection is kept open unanswered.
  bool handle(int c) {
    const std::string got = read_request(c);
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return true;
    Seen s;
    s.head = got.substr(0, head_end);
    s.body = got.substr(head_end + 4);
    auto sp1 = s.head.find(' ');
    auto sp2 = s.head.find(' ', sp1 + 1);
    s.method = s.head.substr(0, sp1);
    s.path = s.head.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{404, "", ""};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      if (auto r = routes_.find(s.method + " " + s.path); r != routes_.end()) reply = r->second;
    }
    if (reply.silent) return false;
    std::string out = reply.raw;
    if (out.empty())
      out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
            std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    if (close_on_stop_ && s.path == "/api/service/stop") stop_now_ = true;
    return true;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false}, close_on_stop_{false}, stop_now_{false};
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<Seen> seen_;
  std::vector<int> held_;  // the server thread's own until close()
};

inline constexpr std::string_view kSecret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I";

// Writes service.json for this process at url, mode 0600.
inline void register_service(const std::filesystem::path& profile, const std::string& url,
                             long pid = static_cast<long>(::getpid()), unsigned mode = 0600) {
  std::filesystem::create_directories(profile);
  const auto file = profile / "service.json";
  {
    std::ofstream f(file, std::ios::trunc);
    f << R"({"id":"00112233445566778899aabbccddeeff","version":"0.1.0","protocol":1,"url":")" << url
      << R"(","pid":)" << pid << R"(,"secret":")" << kSecret << R"("})";
  }
  ::chmod(file.c_str(), mode);
}

// Holds service.lock exclusively, as the running service does, until it
// goes out of scope.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    fd_ = ::open((profile / "service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace orvel_server::registration_testing
