#include "orvel_server/connections/raw_client_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orvel_server::connections::testing {

namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> Response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds read_limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) std::abort();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_limit.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::abort();
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill() {
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawClient::read_exactly(std::size_t n) {
  while (pending_.size() < n)
    if (!fill()) return std::nullopt;
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::optional<Response> RawClient::response(bool to_head) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  const std::string head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  Response r;
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  r.status = static_cast<unsigned>(std::atoi(status_line.substr(9, 3).c_str()));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const std::size_t e = head.find("\r\n", at);
    const std::string line = head.substr(at, e - at);
    at = e + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace(lower(line.substr(0, colon)), trim(std::string_view(line).substr(colon + 1)));
  }
  if (to_head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (auto te = r.header("transfer-encoding"); te && lower(*te) == "chunked") {
    for (;;) {
      std::size_t le;
      while ((le = pending_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      const std::size_t size = std::strtoul(pending_.substr(0, le).c_str(), nullptr, 16);
      pending_.erase(0, le + 2);
      auto chunk = read_exactly(size + 2);
      if (!chunk) return std::nullopt;
      if (size == 0) break;
      r.body += chunk->substr(0, size);
    }
    return r;
  }
  const std::size_t length = std::strtoul(r.header("content-length").value_or("0").c_str(), nullptr, 10);
  auto body = read_exactly(length);
  if (!body) return std::nullopt;
  r.body = std::move(*body);
  return r;
}

std::string RawClient::rest() {
  while (fill()) {
  }
  return std::exchange(pending_, {});
}

bool RawClient::closed_by_server() {
  for (;;) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

}  // namespace orvel_server::connections::testing
