#pragma once

// For tests of the probe: a scripted server on 127.0.0.1 that takes several
// connections in turn (the probe opens more than one), each played by a
// function on the server's thread with blocking calls, in the clear until
// the script starts TLS with the tests' authority; a small IMAP responder
// for such scripts; and a runner for one coroutine.

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace source_imap::facts::testing {

// One accepted connection, as the script sees it.
class Peer {
 public:
  Peer(int fd, SSL_CTX* ctx) : fd_(fd), ctx_(ctx) {}
  ~Peer() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The TLS handshake as the server; false when it failed.
  bool tls() {
    if (!ctx_) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  // One line, CRLF included; empty at the end of the stream.
  std::string line() {
    std::string out;
    char c = 0;
    while (read_byte(c)) {
      out.push_back(c);
      if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) break;
    }
    return out;
  }

  std::string exactly(std::size_t n) {
    std::string out;
    char c = 0;
    while (out.size() < n && read_byte(c)) out.push_back(c);
    return out;
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                         : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits until the client goes.
  void until_closed() {
    char c = 0;
    while (read_byte(c)) {
    }
  }

  bool in_tls() const { return ssl_ != nullptr; }

 private:
  bool read_byte(char& c) {
    if (ssl_) return SSL_read(ssl_, &c, 1) == 1;
    return ::recv(fd_, &c, 1, 0) == 1;
  }

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
};

class ScriptedServers {
 public:
  using Play = std::function<void(Peer&)>;

  // `plays[i]` plays the i-th connection; the certificate and key are the
  // tests' authority's server pair (none: the scripts never start TLS).
  ScriptedServers(const std::filesystem::path& cert, const std::filesystem::path& key,
                  std::vector<Play> plays)
      : plays_(std::move(plays)) {
    // OpenSSL writes alerts with plain write(): a client already gone must
    // not end the test run.
    ::signal(SIGPIPE, SIG_IGN);
    if (!cert.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (auto& play : plays_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          Peer peer(c, ctx_);
          play(peer);
          ++played_;
        }
        ::close(c);
      }
    });
  }
  ~ScriptedServers() {
    // The client is done: a script still waiting for a connection gets none.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  ScriptedServers(const ScriptedServers&) = delete;
  ScriptedServers& operator=(const ScriptedServers&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections whose script has ended.
  int played() const { return played_; }

 private:
  std::vector<Play> plays_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> played_{0};
};

// An IMAP server for scripts: the answer to each command is looked up by
// the command's text after the tag, then by its first word; "$T" in an
// answer becomes the command's tag. The answer "<stall>" sends nothing
// until the client goes; one that ends in "<close>" closes the connection
// after the rest is sent. Every command
// line is kept in `seen`; a command without an answer gets a BAD. The lines
// that follow continuation requests are answered from "<reply>", then
// "<reply2>", ...
struct Imap {
  std::map<std::string, std::string> answers;
  std::vector<std::string> seen;

  void serve(Peer& peer) {
    std::string tag;
    int replies = 0;  // continuation requests in a row
    for (;;) {
      std::string line = peer.line();
      if (line.empty()) return;
      line.resize(line.size() - 2);
      seen.push_back(line);
      std::string command = replies == 1 ? "<reply>" : "<reply" + std::to_string(replies) + ">";
      if (replies == 0) {
        const std::size_t sp = line.find(' ');
        tag = line.substr(0, sp);
        command = sp == std::string::npos ? "" : line.substr(sp + 1);
      }
      auto found = answers.find(command);
      if (found == answers.end()) found = answers.find(command.substr(0, command.find(' ')));
      std::string answer = found == answers.end() ? "$T BAD unknown\r\n" : found->second;
      if (answer == "<stall>") return peer.until_closed();
      const bool close = answer.ends_with("<close>");
      if (close) answer.resize(answer.size() - 7);
      for (std::size_t at; (at = answer.find("$T")) != std::string::npos;)
        answer.replace(at, 2, tag);
      peer.send(answer);
      if (close) return;
      replies = answer.starts_with("+") ? replies + 1 : 0;
    }
  }
};

// An SMTP server for scripts: the answer to each line is looked up by its
// first word in upper case; the lines that follow continuation replies
// (334) are answered from "<reply>", then "<reply2>", ... The answer
// "<close>" closes the connection; an answer ending in "<tls>" starts TLS
// after it is sent. "<greeting>" is the greeting. Lines are kept in `seen`.
struct Smtp {
  std::map<std::string, std::string> answers;
  bool implicit = true;  // TLS from the first byte
  std::vector<std::string> seen;

  void serve(Peer& peer) {
    if (implicit && !peer.tls()) return;
    const auto greeting = answers.find("<greeting>");
    peer.send(greeting == answers.end() ? "220 smtp.test ESMTP\r\n" : greeting->second);
    int replies = 0;  // continuation replies in a row
    for (;;) {
      std::string line = peer.line();
      if (line.empty()) return;
      line.resize(line.size() - 2);
      seen.push_back(line);
      std::string key;
      if (replies > 0) {
        key = replies == 1 ? "<reply>" : "<reply" + std::to_string(replies) + ">";
      } else {
        key = line.substr(0, line.find(' '));
        for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      }
      const auto found = answers.find(key);
      std::string answer = found == answers.end() ? "500 5.5.2 unknown\r\n" : found->second;
      if (answer == "<close>") return;
      const bool start_tls = answer.ends_with("<tls>");
      if (start_tls) answer.resize(answer.size() - 5);
      peer.send(answer);
      if (start_tls && !peer.tls()) return;
      if (key == "QUIT") return;
      replies = answer.starts_with("334") ? replies + 1 : 0;
    }
  }
};

// Runs `work` to its end on an io_context of its own and gives its result.
template <class T, class F>
T run(F work) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await work()); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

}  // namespace source_imap::facts::testing
