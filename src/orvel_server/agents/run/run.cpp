#include "orvel_server/agents/run/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_domain/web.hpp"
#include "orvel_server/agents/run/morvane.hpp"
#include "orvel_text/utf8.hpp"

extern char** environ;

namespace orvel_server::agents::run {

namespace json = orvel_core::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A pipe the waiting side writes to when it stops waiting, which ends the
// program's run at once.
struct RunStop {
  int fds[2] = {-1, -1};
  RunStop() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~RunStop() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void raise() const {
    if (fds[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] auto n = ::write(fds[1], &c, 1);
    }
  }
};

struct StopOnDrop {
  std::shared_ptr<RunStop> stop;
  ~StopOnDrop() { stop->raise(); }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One output stream read to its end, keeping what fits.
struct Capture {
  int fd = -1;
  std::string kept;
  void read(std::size_t limit) {
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        const std::size_t room = limit > kept.size() ? limit - kept.size() : 0;
        kept.append(chunk, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      close_fd(fd);  // end of file or an error
      return;
    }
  }
};

std::string lossy(std::string_view bytes) {
  std::string out;
  orvel_text::append_lossy_utf8(out, bytes);
  return out;
}

// The environment of the service with ORVEL_RUN_KEY set to the key.
std::vector<std::string> run_environment(std::string_view key) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "ORVEL_RUN_KEY=", 14) != 0) out.emplace_back(*e);
  out.push_back("ORVEL_RUN_KEY=" + std::string(key));
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Outcome decide(int status, const std::string& out, const std::string& err) {
  if (!WIFEXITED(status)) return Outcome::failed("It was stopped.");
  const int code = WEXITSTATUS(status);
  if (code == 0) {
    auto line = first_line(lossy(out), 200);
    return line ? Outcome::done("Ran: " + *line) : Outcome::done("Ran.");
  }
  auto line = first_line(lossy(err), 200);
  const std::string head = "It exited with " + std::to_string(code) + ".";
  return line ? Outcome::failed(head + " " + *line) : Outcome::failed(head);
}

// The whole run of one program on the calling thread: start, feed, read,
// wait, decide. `stop` readable ends it early with the program killed.
Outcome run_program(const std::vector<std::string>& parts, const std::string& input, const std::string& key,
                    const Limits& limits, int stop) {
  for (const auto& part : parts)
    if (part.find('\0') != std::string::npos) return Outcome::retry("It couldn't start: InvalidInput.");
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Outcome::retry("It couldn't start: " + start_error_name(errno) + ".");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]);
    return Outcome::retry("It couldn't start: " + start_error_name(e) + ".");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return Outcome::retry("It couldn't start: " + start_error_name(e) + ".");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') posix_spawn_file_actions_addchdir_np(&actions, home);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args(parts.begin(), parts.end());
  std::vector<std::string> env = run_environment(key);
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, parts.front().c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (started != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return Outcome::retry("It couldn't start: " + start_error_name(started) + ".");
  }

  int writer = in[1];
  Capture capture_out{out[0], {}}, capture_err{err[0], {}};
  for (int fd : {writer, capture_out.fd, capture_err.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  const auto deadline = Clock::now() + limits.command;
  std::optional<Clock::time_point> drain_until;
  std::optional<int> status;
  auto kill_and_reap = [&pid] {
    if (::kill(pid, SIGKILL) == 0) {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  };
  auto close_all = [&] {
    close_fd(writer);
    close_fd(capture_out.fd);
    close_fd(capture_err.fd);
  };
  for (;;) {
    if (!status) {
      int s = 0;
      const pid_t r = ::waitpid(pid, &s, WNOHANG);
      if (r == pid) {
        status = s;
        drain_until = Clock::now() + limits.drain;
      } else if (r < 0 && errno != EINTR) {
        status = -1;  // the end could not be observed
        drain_until = Clock::now();
      }
    }
    const auto now = Clock::now();
    if (status && (capture_out.fd < 0 && capture_err.fd < 0)) break;
    if (status && now >= *drain_until) break;
    if (!status && now >= deadline) {
      kill_and_reap();
      close_all();
      return Outcome::failed("It didn't finish within a minute.");
    }
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {stop, POLLIN, 0};
    if (writer >= 0) fds[count++] = {writer, POLLOUT, 0};
    if (capture_out.fd >= 0) fds[count++] = {capture_out.fd, POLLIN, 0};
    if (capture_err.fd >= 0) fds[count++] = {capture_err.fd, POLLIN, 0};
    const auto until = status ? *drain_until : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    wait = std::min<long long>(wait, 50);  // the exit is looked for between waits
    if (::poll(fds, count, static_cast<int>(wait)) < 0 && errno != EINTR) wait = 0;
    if (fds[0].revents != 0) {
      if (!status) kill_and_reap();
      close_all();
      return Outcome::failed("It was stopped.");
    }
    if (writer >= 0) {
      const ssize_t n = ::write(writer, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_fd(writer);
    }
    if (capture_out.fd >= 0) capture_out.read(limits.kept);
    if (capture_err.fd >= 0) capture_err.read(limits.kept);
  }
  close_all();
  if (*status == -1) return Outcome::failed("It was stopped.");
  return decide(*status, capture_out.kept, capture_err.kept);
}

// A SIGPIPE raised by writing to a program that stopped reading goes to the
// writing thread, which keeps it blocked and takes it back before it ends.
void run_thread(std::vector<std::string> parts, std::string input, std::string key, Limits limits,
                std::shared_ptr<RunStop> stop, orvel_core::task::OneshotSender<Outcome> reply) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  Outcome outcome = run_program(parts, input, key, limits, stop->fds[0]);
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
  }
  reply.send(std::move(outcome));
}

// "host[:port]" and the request target of a serialised http URL.
struct Place {
  std::string host;  // as serialised, brackets included
  unsigned short port = 80;
  std::string target;
};
std::optional<Place> place_of(std::string_view serialised) {
  if (!serialised.starts_with("http://")) return std::nullopt;
  std::string_view rest = serialised.substr(7);
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  Place place;
  place.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (place.target.front() == '?') place.target.insert(place.target.begin(), '/');
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string digits(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    if (!digits.empty()) {
      const unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
      if (port > 65535) return std::nullopt;
      place.port = static_cast<unsigned short>(port);
    }
  }
  place.host = std::string(authority);
  return place;
}

}  // namespace

std::string start_error_name(int error) {
  switch (error) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case ETXTBSY: return "ExecutableFileBusy";
    case ENOMEM: return "OutOfMemory";
    case EMFILE: return "TooManyOpenFiles";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    default: return "Uncategorized";
  }
}

asio::awaitable<Outcome> command(std::vector<std::string> parts, std::string payload, std::string key, Limits limits) {
  auto stop = std::make_shared<RunStop>();
  if (stop->fds[0] < 0) co_return Outcome::retry("It couldn't start: " + start_error_name(errno) + ".");
  auto [reply, answer] = orvel_core::task::oneshot<Outcome>();
  StopOnDrop dropped{stop};
  payload.push_back('\n');
  try {
    std::thread(run_thread, std::move(parts), std::move(payload), std::move(key), limits, stop, std::move(reply))
        .detach();
  } catch (const std::system_error& e) {
    co_return Outcome::retry("It couldn't start: " + start_error_name(e.code().value()) + ".");
  }
  auto got = co_await orvel_core::task::wait_on(orvel_core::task::wait(answer));
  if (!got) co_return Outcome::failed("It was stopped.");
  co_return std::move(*got);
}

asio::awaitable<Outcome> url(std::string target, std::string payload, std::string key, Limits limits) {
  auto parsed = orvel_domain::parse_url(target);
  auto place = parsed ? place_of(parsed->url) : std::nullopt;
  if (!place) co_return Outcome::failed("The request failed.");
  boost::system::error_code bad;
  std::string bare = place->host;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  const auto address = asio::ip::make_address(bare, bad);
  if (bad) co_return Outcome::failed("The request failed.");

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limits.request);
  auto [connected] = co_await stream.async_connect(asio::ip::tcp::endpoint(address, place->port),
                                                    asio::as_tuple(asio::use_awaitable));
  if (connected == beast::error::timeout) co_return Outcome::failed("It didn't answer in time.");
  if (connected) co_return Outcome::retry("Nothing answered at " + target + ".");

  const std::string id = derived(key, "url");
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, place->target, 11};
  request.set(bhttp::field::host, place->port == 80 ? place->host : place->host + ":" + std::to_string(place->port));
  request.set(bhttp::field::user_agent, "Orvel");
  request.set("Idempotency-Key", id);
  request.set("X-Orvel-Run", id);
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::connection, "close");
  request.body() = std::move(payload);
  request.prepare_payload();
  auto [sent, sent_bytes] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (sent == beast::error::timeout) co_return Outcome::failed("It didn't answer in time.");
  if (sent) co_return Outcome::failed("The request failed.");

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  auto [read, read_bytes] =
      co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read == beast::error::timeout) co_return Outcome::failed("It didn't answer in time.");
  if (read) co_return Outcome::failed("The request failed.");
  const unsigned status = parser.get().result_int();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  if (status >= 200 && status <= 299) co_return Outcome::done("Answered " + std::to_string(status) + ".");
  co_return Outcome::failed("It answered " + std::to_string(status) + ".");
}

asio::awaitable<Outcome> run(Target target, json::Value payload, std::string text, std::string key, Limits limits) {
  if (auto problem = check(target)) co_return Outcome::failed(std::move(*problem));
  if (auto* c = std::get_if<Target::Command>(&target.v))
    co_return co_await command(std::move(c->parts), json::to_text(payload), std::move(key), limits);
  if (auto* u = std::get_if<Target::Url>(&target.v))
    co_return co_await url(std::move(u->url), json::to_text(payload), std::move(key), limits);
  auto& session = std::get<MorvaneTarget>(target.v);
  co_return co_await morvane(std::move(session), std::move(text), std::move(key), limits);
}

}  // namespace orvel_server::agents::run
