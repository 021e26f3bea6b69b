#pragma once

// For tests: an HTTPS server on 127.0.0.1 that answers by path, with a
// certificate of the test authority (tests/servers/ca.sh), one connection at
// a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "orvel_testing/servers.hpp"

namespace source_gmail::discover::testing {

// Makes an authority and a server certificate for localhost, 127.0.0.1 and
// the given names in `dir`; false when the script fails.
inline bool make_authority(const std::filesystem::path& dir, const std::string& names = "") {
  const auto script = orvel_testing::source_root() / "tests/servers/ca.sh";
  const std::string cmd = "bash '" + script.string() + "' '" + dir.string() + "' " + names + " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

struct Reply {
  std::string status = "200 OK";
  std::string headers;
  std::string body;
};

// Answers each request by its path (404 for the rest), one connection at a
// time; counts the requests.
class DocumentServer {
 public:
  // Certificate and key from an authority directory of tests/servers/ca.sh;
  // port 0: any free port.
  explicit DocumentServer(const std::filesystem::path& dir, std::uint16_t port = 0) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, (dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        serve(c);
      }
    });
  }
  ~DocumentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  DocumentServer(const DocumentServer&) = delete;
  DocumentServer& operator=(const DocumentServer&) = delete;
  // Before the first request.
  void route(std::string path, Reply r) { routes_[std::move(path)] = std::move(r); }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int requests() const { return requests_.load(); }

 private:
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      const auto sp1 = got.find(' ');
      const auto sp2 = got.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : got.substr(sp1 + 1, sp2 - sp1 - 1);
      auto it = routes_.find(path);
      const Reply r = it == routes_.end() ? Reply{"404 Not Found", "", "no"} : it->second;
      std::string out = "HTTP/1.1 " + r.status + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                        "\r\nConnection: close\r\n" + r.headers + "\r\n" + r.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 16384)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  std::map<std::string, Reply> routes_;
  std::atomic<int> requests_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace source_gmail::discover::testing
