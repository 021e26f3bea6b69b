#include "orvel_server/mesh/tailnet.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "orvel_core/json/json.hpp"

extern char** environ;

namespace orvel_server::mesh::reach {

namespace {

namespace json = orvel_core::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCliMark = "TAILSCALE_BE_CLI=";

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// How the child ended when it did so before the deadline (its exit status,
// or -1 for a child ended by a signal); reaped either way.
std::optional<int> reap_by(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    ::usleep(10'000);
  }
}

std::optional<boost::asio::ip::address_v4> ipv4(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(std::string(v.as_string()), ec);
  if (ec) return std::nullopt;
  return a;
}

// The IPv4 entries of an object's "TailscaleIPs", in order, up to `room`.
void addresses(const json::Value& node, std::vector<boost::asio::ip::address_v4>& out, std::size_t most) {
  const json::Value* ips = node.find("TailscaleIPs");
  if (!ips || !ips->is_array()) return;
  for (const json::Value& ip : ips->as_array()) {
    if (out.size() >= most) return;
    if (auto a = ipv4(ip)) out.push_back(*a);
  }
}

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

// Tags that are absent, null or an empty list are none; anything else is.
bool tagged(const json::Value& node) {
  const json::Value* tags = node.find("Tags");
  if (!tags || tags->is_null()) return false;
  return !(tags->is_array() && tags->as_array().size() == 0);
}

}  // namespace

std::optional<Ran> run(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return std::nullopt;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(kCliMark)) env.emplace_back(*e);
  env.push_back(std::string(kCliMark) + "1");
  auto argv = pointers(argv_texts);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (started != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(kSaySeconds);
  std::string text;
  bool ended = false;
  char chunk[65536];
  while (!ended && text.size() < kSayLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{out[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const std::size_t room = std::min(sizeof chunk, kSayLimit - text.size());
    const ssize_t n = ::read(out[0], chunk, room);
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    else if (n == 0) ended = true;
    else if (errno != EINTR && errno != EAGAIN) break;
  }
  ::close(out[0]);
  if (ended || text.size() >= kSayLimit) {
    // What it printed is in; a program that lingers after it is not waited
    // for beyond the limit.
    auto exit = reap_by(pid, ended ? deadline : Clock::now());
    return Ran{std::move(text), exit};
  }
  kill_and_reap(pid);
  return std::nullopt;
}

std::optional<std::string> say(const std::string& program, const std::vector<std::string>& args) {
  auto ran = run(program, args);
  if (!ran) return std::nullopt;
  return std::move(ran->text);
}

std::optional<Tailnet> read_tailnet(std::string_view output) {
  auto doc = json::parse(output);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* state = doc->find("BackendState");
  if (!state || !state->is_string() || state->as_string() != "Running") return std::nullopt;
  const json::Value* self = doc->find("Self");
  if (!self || !self->is_object()) return std::nullopt;
  const json::Value* user = self->find("UserID");
  if (!user || !(user->is_unsigned() || user->is_signed())) return std::nullopt;

  Tailnet facts;
  addresses(*self, facts.own, kOwnAddresses);
  const bool nobody = tagged(*self) || (user->is_unsigned() && user->as_unsigned() == 0);
  const json::Value* peers = doc->find("Peer");
  if (nobody || !peers || !peers->is_object()) return facts;
  for (const json::Field& entry : peers->as_object()) {
    if (facts.peers.size() >= kPeerAddresses) break;
    const json::Value& peer = entry.value;
    if (!peer.is_object()) continue;
    const json::Value* theirs = peer.find("UserID");
    if (!theirs || !(*theirs == *user)) continue;
    if (tagged(peer) || !is_true(peer.find("Online")) || is_true(peer.find("ShareeNode"))) continue;
    addresses(peer, facts.peers, kPeerAddresses);
  }
  return facts;
}

}  // namespace orvel_server::mesh::reach
