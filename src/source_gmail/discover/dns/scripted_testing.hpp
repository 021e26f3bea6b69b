#pragma once

// For tests: DNS answers built by hand, and a scripted name server on
// loopback (UDP and TCP on one port) for what a real server never says.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "source_gmail/discover/dns/wire.hpp"

namespace source_gmail::discover::dns::testing {

inline Bytes encode_name(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

inline void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// One answer record: owner, type, class IN, TTL 300, the RDATA.
inline Bytes rr(std::string_view owner, std::uint16_t type, const Bytes& rdata, std::uint16_t klass = 1) {
  Bytes out = encode_name(owner);
  put16(out, type);
  put16(out, klass);
  out.insert(out.end(), {0, 0, 1, 44});
  put16(out, static_cast<unsigned>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  return out;
}

inline Bytes mx_rdata(std::uint16_t preference, std::string_view exchange) {
  Bytes out;
  put16(out, preference);
  Bytes n = encode_name(exchange);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

inline Bytes srv_rdata(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, std::string_view target) {
  Bytes out;
  put16(out, priority);
  put16(out, weight);
  put16(out, port);
  Bytes n = encode_name(target);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

struct AnswerShape {
  unsigned rcode = 0;
  bool truncated = false;
  std::vector<Bytes> records;
};

// A response to `query`: its ID and question, the given code and records.
inline Bytes answer_to(const Bytes& query, const AnswerShape& shape) {
  Bytes out(query.begin(), query.begin() + 2);
  out.push_back(static_cast<std::uint8_t>(0x81 | (shape.truncated ? 0x02 : 0)));
  out.push_back(static_cast<std::uint8_t>(0x80 | shape.rcode));
  put16(out, 1);
  put16(out, static_cast<unsigned>(shape.records.size()));
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), query.begin() + 12, query.end());
  for (const auto& r : shape.records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// A name server on 127.0.0.1 that answers each query as `script` says
// (none: silence). `over_tcp` tells the two ways apart. Counts the queries.
class ScriptedServer {
 public:
  using Script = std::function<std::optional<Bytes>(const Bytes& query, bool over_tcp)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    for (int attempt = 0; attempt < 20 && tcp_ < 0; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      socklen_t len = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 8) == 0) {
        port_ = ntohs(a.sin_port);
        break;
      }
      ::close(tcp_);
      ::close(udp_);
      tcp_ = udp_ = -1;
    }
    if (tcp_ < 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const {
    return {boost::asio::ip::make_address_v4("127.0.0.1"), port_};
  }
  int udp_queries() const { return udp_queries_.load(); }
  int tcp_queries() const { return tcp_queries_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) on_datagram();
      if (fds[1].revents & POLLIN) on_connection();
    }
  }
  void on_datagram() {
    std::uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    ++udp_queries_;
    auto answer = script_(Bytes(buf, buf + n), false);
    if (answer) ::sendto(udp_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  static bool read_all(int c, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(c, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void on_connection() {
    const int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    std::uint8_t len[2];
    if (read_all(c, len, 2)) {
      Bytes query(static_cast<std::size_t>((len[0] << 8) | len[1]));
      if (read_all(c, query.data(), query.size())) {
        ++tcp_queries_;
        if (auto answer = script_(query, true)) {
          Bytes out;
          put16(out, static_cast<unsigned>(answer->size()));
          out.insert(out.end(), answer->begin(), answer->end());
          (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
      }
    }
    ::close(c);
  }

  Script script_;
  int udp_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::thread thread_;
};

}  // namespace source_gmail::discover::dns::testing
