#include "orvel_server/registration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_mesh/identity.hpp"
#include "orvel_server/loopback.hpp"
#include "orvel_server/owner_file.hpp"
#include "orvel_server/secrets.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_server::registration {

namespace {

namespace fs = std::filesystem;
namespace json = orvel_core::json;
using orvel_core::Err;

constexpr std::string_view kFile = "service.json";

bool alive(std::uint32_t pid) {
  const auto signed_pid = static_cast<std::int32_t>(pid);
  return signed_pid > 0 && ::kill(signed_pid, 0) == 0;
}

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

orvel_core::Result<void, IoError> remove_file(const fs::path& profile) {
  if (::unlink((profile / kFile).c_str()) != 0 && errno != ENOENT) return Err(IoError::of(errno));
  return {};
}

}  // namespace

void json_debug(std::string& out, const Registration& r) {
  out += "Registration { id: ";
  json::debug(out, r.id);
  out += ", version: ";
  json::debug(out, r.version);
  out += ", protocol: ";
  json::debug(out, r.protocol);
  out += ", url: ";
  json::debug(out, r.url);
  out += ", pid: ";
  json::debug(out, r.pid);
  out += ", secret: [secret] }";
}

orvel_core::Result<Registration, IoError> register_(const fs::path& profile, std::string_view version,
                                                   std::string_view url) {
  auto id = secrets::random_bytes(16);
  auto secret = id ? secrets::random_bytes(32) : std::nullopt;
  if (!id || !secret) return Err(IoError::of(std::errc::io_error, "no random bytes"));
  Registration r{secrets::hex(*id), std::string(version), 1, std::string(url), static_cast<std::uint32_t>(::getpid()),
                 orvel_mesh::identity::base64url(*secret)};
  const std::string text = json::to_text(r);
  const fs::path temp = profile / (std::string(kFile) + "." + r.id + ".tmp");
  if (auto written = write_owner_only(temp, profile / kFile, text); !written) return Err(std::move(written).error());
  return r;
}

LockState held(const fs::path& profile) {
  const int fd = ::open((profile / "service.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LockState::Free : LockState::Unknown;
  const int rc = ::flock(fd, LOCK_SH | LOCK_NB);
  const int error = errno;
  ::close(fd);  // drops the shared lock if it was taken
  return rc != 0 && error == EWOULDBLOCK ? LockState::Held : LockState::Free;
}

orvel_core::Result<std::optional<Registration>, IoError> read_file(const fs::path& profile) {
  const fs::path file = profile / kFile;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Registration>();
    return Err(IoError::of(errno));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return std::optional<Registration>();
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<Registration>();
    return Err(IoError::of(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::of(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!orvel_text::valid_utf8(text))
    return Err(IoError::of(std::errc::illegal_byte_sequence, "service.json is not UTF-8 text"));
  auto parsed = json::from_text<Registration>(text);
  if (!parsed) return std::optional<Registration>();
  return std::optional<Registration>(std::move(*parsed));
}

std::optional<Registration> read(const fs::path& profile) {
  if (held(profile) != LockState::Held) return std::nullopt;
  auto file = read_file(profile);
  if (!file || !*file || !alive((*file)->pid)) return std::nullopt;
  return std::move(**file);
}

bool still_ours(const fs::path& profile, std::string_view id) {
  auto file = read_file(profile);
  if (!file) return true;
  return *file && (*file)->id == id;
}

std::optional<Unanswered> unanswered(const fs::path& profile) {
  const LockState lock = held(profile);
  auto file = read_file(profile);
  if (!file || !*file || !alive((*file)->pid)) return std::nullopt;
  if (lock == LockState::Free) return std::nullopt;
  return Unanswered{(*file)->pid, lock == LockState::Unknown};
}

orvel_core::Result<void, IoError> remove_left(const fs::path& profile) { return remove_file(profile); }

orvel_core::Result<void, IoError> remove_if_ours(const fs::path& profile, std::string_view id) {
  auto file = read_file(profile);
  if (!file) return Err(std::move(file).error());
  if (!*file || (*file)->id != id) return {};
  return remove_file(profile);
}

std::optional<std::uint16_t> address(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = url.substr(prefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

Sent sent_of(std::string_view got) {
  if (got.size() > 65536) return NoAnswer{};
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return NoAnswer{};
  const std::string_view head = got.substr(0, end);
  if (!orvel_text::valid_utf8(head)) return NoAnswer{};
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto status = loopback::status_of(line);
  if (!status) return NoAnswer{};
  return Answered{*status, std::string(got.substr(end + 4))};
}

Sent request(std::uint16_t port, std::string_view secret, std::string_view method, std::string_view path) {
  using namespace std::chrono_literals;
  loopback::Socket s;
  if (loopback::dial(port, 300ms, s) != loopback::Dial::Connected || !loopback::set_limits(s, 1000ms, 1000ms))
    return NotSent{};
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  head.append("Authorization: Bearer ").append(secret).append("\r\n");
  head.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
  if (!loopback::write_all(s, head)) return NotSent{};
  auto got = loopback::read_all(s, 65536);
  if (!got) return NoAnswer{};
  return sent_of(*got);
}

orvel_core::Result<void, IoError> stop(const fs::path&, const Registration& registration, StopLimits limits) {
  using namespace std::chrono_literals;
  auto port = address(registration.url);
  if (!port) return Err(IoError::of(std::errc::invalid_argument, "the registration's URL is not loopback"));
  const Sent sent = request(*port, registration.secret, "POST", "/api/service/stop");
  if (const auto* answered = std::get_if<Answered>(&sent); answered && answered->status != 200)
    return Err(IoError::of(std::errc::permission_denied, "the service refused to stop"));
  const auto until = std::chrono::steady_clock::now() + limits.wait;
  while (std::chrono::steady_clock::now() < until) {
    loopback::Socket probe;
    if (loopback::dial(*port, 300ms, probe) == loopback::Dial::Refused) return {};
    std::this_thread::sleep_for(20ms);
  }
  if (std::holds_alternative<NotSent>(sent))
    return Err(IoError::of(std::errc::timed_out, "the service did not stop"));
  return Err(IoError::of(std::errc::timed_out,
                         "the service did not stop; it has been asked to and may stop if it resumes"));
}

}  // namespace orvel_server::registration
