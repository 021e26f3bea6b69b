#include "orvel_testing/servers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace orvel_testing {

namespace fs = std::filesystem;

std::filesystem::path source_root() {
  return ORVEL_SOURCE_DIR;
}

namespace {

fs::path server_script(std::string_view name) {
  return source_root() / "tests" / "servers" / name;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class N>
bool number_of(std::string_view text, N& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

Ran run_program(const std::vector<std::string>& argv, std::string_view input) {
  Ran ran;
  if (argv.empty()) return ran;
  // The input goes through a file so that a program that answers before it
  // has read everything cannot block on a full pipe.
  TempDir scratch("orvel-run");
  const fs::path in_path = scratch / "in";
  {
    std::ofstream in(in_path, std::ios::binary);
    in.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return ran;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    return ran;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n > 0) {
      ran.out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

TestAuthority::TestAuthority() {
  ok_ = run_program({server_script("ca.sh").string(), dir().string()}).status == 0;
  if (const char* v = std::getenv("SSL_CERT_FILE")) saved_cert_file_ = v;
  ::setenv("SSL_CERT_FILE", ca_pem().c_str(), 1);
}

TestAuthority::~TestAuthority() {
  if (saved_cert_file_)
    ::setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

Dovecot::Dovecot(const TestAuthority* authority) {
  users_ = {{"alice", "secret", "token-alice"}, {"bob", "hunter2", "token-bob"}};
  std::error_code ec;
  if (authority) {
    // The script's ca.sh keeps an authority it finds and signs with it.
    fs::create_directories(dir() / "tls", ec);
    fs::copy_file(authority->ca_pem(), dir() / "tls" / "ca.pem", ec);
    if (!ec) fs::copy_file(authority->dir() / "ca.key", dir() / "tls" / "ca.key", ec);
    if (ec) {
      error_ = "cannot copy the test authority: " + ec.message();
      return;
    }
  }
  const Ran started = run_program({server_script("dovecot.sh").string(), "start", dir().string()});
  if (started.status != 0) {
    error_ = "dovecot.sh start failed; its log:\n" + read_file(dir() / "dovecot.log");
    return;
  }
  std::istringstream ports(read_file(dir() / "ports"));
  std::string name, value;
  while (ports >> name >> value) {
    if (name == "imaps") number_of(value, imaps_port_);
    if (name == "imap") number_of(value, imap_port_);
  }
  if (imaps_port_ == 0 || imap_port_ == 0) {
    error_ = "dovecot.sh wrote no ports";
    return;
  }
  ok_ = true;
}

Dovecot::~Dovecot() {
  const Ran stopped = run_program({server_script("dovecot.sh").string(), "stop", dir().string()});
  if (stopped.status != 0) std::fprintf(stderr, "Dovecot: stopping the test server failed\n");
}

std::optional<std::uint32_t> Dovecot::put(std::string_view user, std::string_view folder,
                                          std::string_view message,
                                          const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {server_script("imap_put.py").string(), "put", dir().string(),
                                   std::string(user), std::string(folder)};
  argv.insert(argv.end(), flags.begin(), flags.end());
  const Ran ran = run_program(argv, message);
  std::string_view out = ran.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  std::uint32_t uid = 0;
  if (ran.status != 0 || !number_of(out, uid)) return std::nullopt;
  return uid;
}

std::optional<std::uint32_t> Dovecot::put_dated(std::string_view user, std::string_view folder,
                                                std::string_view message, std::string_view date) {
  const Ran ran = tool(user, "put_dated", {std::string(folder), std::string(date)}, message);
  std::string_view out = ran.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  std::uint32_t uid = 0;
  if (ran.status != 0 || !number_of(out, uid)) return std::nullopt;
  return uid;
}

Ran Dovecot::tool(std::string_view user, std::string_view command, const std::vector<std::string>& rest,
                  std::string_view input) const {
  std::vector<std::string> argv = {server_script("imap_put.py").string(), std::string(command), dir().string(),
                                   std::string(user)};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return run_program(argv, input);
}

std::vector<std::pair<std::uint32_t, std::string>> Dovecot::list(std::string_view user,
                                                                 std::string_view folder) {
  const Ran ran = run_program({server_script("imap_put.py").string(), "list", dir().string(),
                               std::string(user), std::string(folder)});
  std::vector<std::pair<std::uint32_t, std::string>> out;
  std::istringstream lines(ran.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t tab = line.find('\t');
    std::uint32_t uid = 0;
    if (tab == std::string::npos || !number_of(std::string_view(line).substr(0, tab), uid))
      continue;
    out.emplace_back(uid, line.substr(tab + 1));
  }
  return out;
}

Postfix::Postfix(const TestAuthority* authority) {
  users_ = {{"alice", "secret", "token-alice"}, {"bob", "hunter2", "token-bob"}};
  std::error_code ec;
  if (authority) {
    const fs::path tls = dir() / "dovecot" / "tls";
    fs::create_directories(tls, ec);
    if (!ec) fs::copy_file(authority->ca_pem(), tls / "ca.pem", ec);
    if (!ec) fs::copy_file(authority->dir() / "ca.key", tls / "ca.key", ec);
    if (ec) {
      error_ = "cannot copy the test authority: " + ec.message();
      return;
    }
  }
  const Ran started = run_program({server_script("postfix.sh").string(), "start", dir().string()});
  if (started.status != 0) {
    error_ = "postfix.sh start failed; its logs:\n" + read_file(dir() / "postfix" / "start.log") +
             read_file(dir() / "postfix" / "postfix.log") +
             read_file(dir() / "dovecot" / "dovecot.log");
    return;
  }
  std::istringstream ports(read_file(dir() / "ports"));
  std::string name, value;
  while (ports >> name >> value) {
    if (name == "submissions") number_of(value, submissions_port_);
    if (name == "submission") number_of(value, submission_port_);
  }
  if (submissions_port_ == 0 || submission_port_ == 0) {
    error_ = "postfix.sh wrote no ports";
    return;
  }
  ok_ = true;
}

Postfix::~Postfix() {
  const Ran stopped = run_program({server_script("postfix.sh").string(), "stop", dir().string()});
  if (stopped.status != 0) std::fprintf(stderr, "Postfix: stopping the test server failed\n");
}

namespace {

// True when Postfix holds no message in any of its queues: whatever was
// submitted has been delivered (or bounced), so no more will arrive.
bool queue_empty(const fs::path& queue) {
  for (const char* name : {"maildrop", "incoming", "active", "deferred", "hold"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(queue / name, ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file(ec)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> Postfix::inbox(std::string_view user, std::size_t count) {
  std::vector<std::string> out;
  // Polls the queue's progress; a bound on waiting, not a measurement.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Looked at before the mailbox is read, so that a delivery finishing in
    // between is read rather than missed.
    const bool drained = queue_empty(dir() / "postfix" / "queue");
    out.clear();
    const Ran ran = run_program({server_script("imap_put.py").string(), "raw",
                                 (dir() / "dovecot").string(), std::string(user), "INBOX"});
    std::string_view rest = ran.out;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      std::size_t size = 0;
      if (lf == std::string_view::npos || !number_of(rest.substr(0, lf), size) ||
          rest.size() - lf - 1 < size)
        break;
      out.emplace_back(rest.substr(lf + 1, size));
      rest.remove_prefix(lf + 1 + size);
    }
    if (out.size() >= count || drained) break;
    ::usleep(100000);
  }
  return out;
}

}  // namespace orvel_testing
