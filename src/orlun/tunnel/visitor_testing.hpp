#pragma once

// The two ends of a visitor connection for the tunnel tests: the local
// target a route forwards to, and a TLS visitor whose records travel through
// the tunnel service stand-in's bridge commands and bridge log. Test code
// only.

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "orlun/stand_in_testing.hpp"

namespace orlun::testing {

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string unbase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// The local target: a plain TCP server on loopback, on a thread of its own,
// independent of the code under test. It takes one connection and reads it
// as `reads` says (up to the end of a request's head, to the connection's
// end, or nothing: held unread, with a small receive buffer, until the
// target goes), then answers `reply` whole and closes.
class Target {
 public:
  enum class Reads { Head, ToEnd, Nothing };

  explicit Target(std::string reply, Reads reads = Reads::Head) : reply_(std::move(reply)), reads_(reads) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (reads_ == Reads::Nothing) {
      const int size = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    gone_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the connection brought, once it was answered.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ++accepted_;
    while (reads_ == Reads::Nothing && !gone_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    char buf[16384];
    while (reads_ == Reads::ToEnd || received_.find("\r\n\r\n") == std::string::npos) {
      if (reads_ == Reads::Nothing) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t done = 0; done < reply_.size();) {
      const ssize_t n = ::send(c, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  std::string reply_;
  Reads reads_;
  std::atomic<bool> gone_{false};
  std::atomic<int> accepted_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

// A visitor of `host`: OpenSSL's client verifying `authority`, its records
// carried through the stand-in's visitor side (its "data" commands one way,
// the client's data frames in the bridge log the other).
// The most visitor bytes one "data" command carries.
inline constexpr long kChunk = 16384;

struct Visited {
  bool handshake = false;
  std::string response;
  bool clean_end = false;
};

inline Visited visit(TunnelStandIn& service, const std::filesystem::path& authority,
                     const std::string& host, std::uint32_t conn, const std::string& request,
                     std::string_view stop_at = {}) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, authority.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // Freed however the visit ends.
  struct Freed {
    SSL* ssl;
    SSL_CTX* ctx;
    ~Freed() {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ERR_clear_error();
    }
  } freed{ssl, ctx};
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  SSL_set_connect_state(ssl);
  Visited v;
  bool sent = false;
  std::size_t read_lines = 0;
  const std::string mark = R"({"event":"data","conn":)" + std::to_string(conn) + R"(,"data":")";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (!v.handshake) {
      v.handshake = SSL_do_handshake(ssl) == 1;
    }
    if (v.handshake && !sent) {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      SSL_shutdown(ssl);  // the closing alert follows the request
      sent = true;
    }
    if (v.handshake) {
      char buf[4096];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          v.response.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) v.clean_end = true;
        break;
      }
      if (v.clean_end) break;
    }
    char* pending = nullptr;
    const long size = BIO_get_mem_data(out, &pending);
    for (long done = 0; done < size; done += kChunk) {
      const std::string chunk(pending + done,
                              static_cast<std::size_t>(std::min(kChunk, size - done)));
      service.bridge_command(R"({"do":"data","conn":)" + std::to_string(conn) + R"(,"data":")" +
                             base64(chunk) + R"("})");
    }
    if (size > 0) (void)BIO_reset(out);
    const auto lines = service.bridge_log();
    for (; read_lines < lines.size(); ++read_lines) {
      const std::string& line = lines[read_lines];
      if (!stop_at.empty() && line.find(stop_at) != std::string::npos) return v;
      if (!line.starts_with(mark)) continue;
      const std::string bytes = unbase64(line.substr(mark.size(), line.size() - mark.size() - 2));
      BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return v;
}

}  // namespace orlun::testing
