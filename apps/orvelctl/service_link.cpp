#include "orvelctl/service_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server {

namespace {

namespace fs = std::filesystem;
namespace json = orvel_core::json;

// A socket closed when it goes out of scope.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Dial : std::uint8_t { Connected, Refused, Failed };

// Connects to 127.0.0.1:port within limit_ms; the socket is blocking again
// on return.
Dial dial(std::uint16_t port, int limit_ms, Socket& out) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return Dial::Failed;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  int error = rc == 0 ? 0 : errno;
  if (rc != 0 && error == EINPROGRESS) {
    pollfd p{s.fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, limit_ms);
    if (ready <= 0) return Dial::Failed;
    socklen_t len = sizeof error;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Dial::Failed;
  }
  if (error == ECONNREFUSED) return Dial::Refused;
  if (error != 0) return Dial::Failed;
  int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Dial::Failed;
  out = std::move(s);
  return Dial::Connected;
}

bool set_limits(int fd, int read_ms, int write_ms) {
  auto tv = [](int ms) {
    timeval t{};
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return t;
  };
  timeval r = tv(read_ms), w = tv(write_ms);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, at most `most` bytes plus one (so an answer
// over the limit is seen as such); none on a read failure.
std::optional<std::string> read_all(int fd, std::size_t most) {
  std::string got;
  char buf[16384];
  while (got.size() <= most) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The status of an HTTP head's first line: its second word as a number up
// to 65535.
std::optional<std::uint16_t> status_of(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  std::string_view word = rest.substr(0, rest.find(' '));
  if (word.empty() || word.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool lower_equals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether a head names a header, compared without regard to case.
bool has_header(std::string_view head, std::string_view lower_name) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    std::string_view line = head.substr(at + 1);
    std::size_t end = line.find('\n');
    line = line.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (lower_equals(name, lower_name)) return true;
    }
    at = end == std::string_view::npos ? end : at + 1 + end;
  }
  return false;
}

bool alive(std::uint32_t pid) {
  auto signed_pid = static_cast<std::int32_t>(pid);
  return signed_pid > 0 && ::kill(signed_pid, 0) == 0;
}

enum class LockState : std::uint8_t { Held, Free, Unknown };

LockState held(const fs::path& profile) {
  int fd = ::open((profile / "service.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LockState::Free : LockState::Unknown;
  int rc = ::flock(fd, LOCK_SH | LOCK_NB);
  int error = errno;
  ::close(fd);  // drops the shared lock if it was taken
  return rc != 0 && error == EWOULDBLOCK ? LockState::Held : LockState::Free;
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

std::optional<std::uint32_t> u32_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_unsigned() || m->as_unsigned() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(m->as_unsigned());
}

// The registration file: none when missing, not owner-only, not a regular
// file or not a whole record; an error only when it can't be read.
orvel_core::Result<std::optional<registration::Registration>, std::string> read_file(
    const fs::path& profile) {
  const fs::path file = profile / "service.json";
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<registration::Registration>();
    return orvel_core::Err(std::string("service.json can't be read"));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return std::optional<registration::Registration>();
  std::ifstream in(file, std::ios::binary);
  if (!in) return orvel_core::Err(std::string("service.json can't be read"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !orvel_text::valid_utf8(text)) return orvel_core::Err(std::string("service.json can't be read"));
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::optional<registration::Registration>();
  registration::Registration r;
  auto id = text_member(*parsed, "id");
  auto version = text_member(*parsed, "version");
  auto protocol = u32_member(*parsed, "protocol");
  auto url = text_member(*parsed, "url");
  auto pid = u32_member(*parsed, "pid");
  auto secret = text_member(*parsed, "secret");
  if (!id || !version || !protocol || !url || !pid || !secret) return std::optional<registration::Registration>();
  r.id = std::move(*id);
  r.version = std::move(*version);
  r.protocol = *protocol;
  r.url = std::move(*url);
  r.pid = *pid;
  r.secret = std::move(*secret);
  return std::optional<registration::Registration>(std::move(r));
}

}  // namespace

namespace registration {

std::optional<Registration> read(const fs::path& profile) {
  if (held(profile) != LockState::Held) return std::nullopt;
  auto file = read_file(profile);
  if (!file || !*file || !alive((*file)->pid)) return std::nullopt;
  return std::move(**file);
}

UnansweredState unanswered(const fs::path& profile) {
  const LockState lock = held(profile);
  auto file = read_file(profile);
  if (!file || !*file || !alive((*file)->pid)) return {};
  const std::uint32_t pid = (*file)->pid;
  if (lock == LockState::Held) return {Unanswered::HoldsLock, pid};
  if (lock == LockState::Unknown) return {Unanswered::LockUnknown, pid};
  return {Unanswered::NotRunning, pid};
}

std::optional<std::uint16_t> address(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view digits = url.substr(prefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

namespace {

enum class Sent : std::uint8_t { Answered, NoAnswer, NotSent };

// The bodiless request of the stop call, with its own short limits.
Sent request(std::uint16_t port, std::string_view secret, std::string_view method,
             std::string_view path, std::uint16_t& status) {
  Socket s;
  if (dial(port, 300, s) != Dial::Connected || !set_limits(s.fd, 1000, 1000)) return Sent::NotSent;
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  head.append("Authorization: Bearer ").append(secret).append("\r\n");
  head.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
  if (!write_all(s.fd, head)) return Sent::NotSent;
  auto got = read_all(s.fd, 65536);
  if (!got || got->size() > 65536) return Sent::NoAnswer;
  auto end = got->find("\r\n\r\n");
  if (end == std::string::npos) return Sent::NoAnswer;
  std::string_view answer_head(got->data(), end);
  if (!orvel_text::valid_utf8(answer_head)) return Sent::NoAnswer;
  auto code = status_of(answer_head);
  if (!code) return Sent::NoAnswer;
  status = *code;
  return Sent::Answered;
}

}  // namespace

orvel_core::Result<void, std::string> stop(const fs::path&, const Registration& registration, bool) {
  auto port = address(registration.url);
  if (!port) return orvel_core::Err(std::string("the registration's URL is not loopback"));
  std::uint16_t status = 0;
  const Sent sent = request(*port, registration.secret, "POST", "/api/service/stop", status);
  if (sent == Sent::Answered && status != 200)
    return orvel_core::Err(std::string("the service refused to stop"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    Socket probe;
    if (dial(*port, 300, probe) == Dial::Refused) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (sent == Sent::NotSent) return orvel_core::Err(std::string("the service did not stop"));
  return orvel_core::Err(std::string("the service did not stop; it has been asked to and may stop if it resumes"));
}

}  // namespace registration

namespace local {

std::string CallError::text() const {
  switch (kind) {
    case Kind::NotRunning: return "Tovra's service isn't running.";
    case Kind::Refused: return refusal;
    case Kind::Malformed: break;
  }
  return "Tovra's service gave an answer that couldn't be read.";
}

namespace {

constexpr std::size_t kMostAnswer = 1 << 20;

CallError not_running() { return {CallError::Kind::NotRunning, {}}; }
CallError malformed() { return {CallError::Kind::Malformed, {}}; }

// The refusal text of an answer that is not a success.
std::string refusal_of(std::string_view body, std::uint16_t status) {
  if (auto v = json::parse(body); v && v->is_object())
    for (std::string_view key : {"error", "message", "reason"})
      if (auto text = text_member(*v, key)) return *text;
  return "Tovra's service refused (" + std::to_string(status) + ").";
}

}  // namespace

orvel_core::Result<json::Value, CallError> call(const fs::path& profile, std::string_view method,
                                                std::string_view path,
                                                const std::optional<json::Value>& body) {
  auto found = registration::read(profile);
  if (!found) return orvel_core::Err(not_running());
  auto port = registration::address(found->url);
  if (!port) return orvel_core::Err(not_running());
  Socket s;
  if (dial(*port, 500, s) != Dial::Connected || !set_limits(s.fd, 15000, 2000))
    return orvel_core::Err(not_running());
  const std::string text = body ? json::render(*body) : std::string();
  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(*port)).append("\r\n");
  request.append("Authorization: Bearer ").append(found->secret).append("\r\n");
  request.append("Accept: application/json\r\n");
  if (body) request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(text.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n").append(text);
  if (!write_all(s.fd, request)) return orvel_core::Err(not_running());
  auto got = read_all(s.fd, kMostAnswer);
  if (!got || got->empty()) return orvel_core::Err(not_running());
  if (got->size() > kMostAnswer) return orvel_core::Err(malformed());
  auto end = got->find("\r\n\r\n");
  if (end == std::string::npos) return orvel_core::Err(malformed());
  std::string_view head(got->data(), end);
  if (!orvel_text::valid_utf8(head) || has_header(head, "transfer-encoding"))
    return orvel_core::Err(malformed());
  auto status = status_of(head);
  if (!status) return orvel_core::Err(malformed());
  std::string_view answer_body = std::string_view(*got).substr(end + 4);
  if (*status < 200 || *status > 299)
    return orvel_core::Err(CallError{CallError::Kind::Refused, refusal_of(answer_body, *status)});
  if (answer_body.empty()) return json::Value();
  auto value = json::parse(answer_body);
  if (!value) return orvel_core::Err(malformed());
  return std::move(*value);
}

}  // namespace local

}  // namespace orvel_server
