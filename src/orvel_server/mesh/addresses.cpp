#include "orvel_server/mesh/addresses.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "orvel_core/task/runtime.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

extern char** environ;

namespace orvel_server::mesh::reach {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputLimit = 4'194'304;
constexpr auto kProgramTime = std::chrono::seconds(3);

bool in_tailnet(const Address& a) { return (a.to_uint() & 0xFFC00000u) == 0x64400000u; }

bool in_lan(const Address& a) {
  const auto n = a.to_uint();
  return (n & 0xFF000000u) == 0x0A000000u || (n & 0xFFF00000u) == 0xAC100000u || (n & 0xFFFF0000u) == 0xC0A80000u;
}

std::optional<Address> dotted(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Kills and reaps a child that ran out of time.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A program's standard output: run with TAILSCALE_BE_CLI=1 added to the
// environment, in "/", standard input and error on /dev/null; at most 4 MiB
// read, everything (reading and exiting) within 3 s of its start; only when
// it exits with status 0 and the output is UTF-8. Blocking.
std::optional<std::string> output_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TAILSCALE_BE_CLI=", 17) != 0) env_texts.emplace_back(*e);
  env_texts.emplace_back("TAILSCALE_BE_CLI=1");
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t pid = 0;
  const bool by_path = program.find('/') != std::string::npos;
  const int started = by_path ? ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                              : ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (started != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + kProgramTime;
  auto left_ms = [&] {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };

  std::string text;
  bool failed = false;
  char chunk[65536];
  while (text.size() < kOutputLimit) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      failed = true;  // out of time, or poll failed
      break;
    }
    const auto want = std::min(sizeof chunk, kOutputLimit - text.size());
    const auto n = ::read(out[0], chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (failed) {
    kill_and_reap(pid);
    return std::nullopt;
  }
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!orvel_text::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

Interfaces ip_addr(std::string_view listing) {
  Interfaces out;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto words = orvel_text::split_white_space(line);
    if (words.size() < 4 || words[2] != "inet") continue;
    const auto address = dotted(words[3].substr(0, words[3].find('/')));
    if (!address) continue;
    auto& i = out[std::string(words[1])];
    i.up = true;
    for (auto w : words) {
      if (w == "brd") i.broadcast = true;
      if (w == "peer") i.point_to_point = true;
    }
    i.addresses.push_back(*address);
  }
  return out;
}

std::vector<Address> lan_addresses(const Interfaces& interfaces) {
  std::vector<Address> out;
  for (const auto& [name, i] : interfaces) {
    const bool named = (name.size() >= 2 && name.starts_with("en")) || (name.size() >= 3 && name.starts_with("eth")) ||
                       (name.size() >= 2 && name.starts_with("wl"));
    if (!named || !i.up || !i.broadcast || i.point_to_point) continue;
    for (const auto& a : i.addresses)
      if (in_lan(a)) out.push_back(a);
  }
  return out;
}

std::vector<Address> tunnel_addresses(const Interfaces& interfaces) {
  std::vector<Address> out;
  for (const auto& [name, i] : interfaces) {
    if (name.size() < 4 || !i.up) continue;
    const bool utun = name.starts_with("utun") && i.point_to_point;
    const bool tailscale = name.size() >= 9 && name.starts_with("tailscale");
    if (!utun && !tailscale) continue;
    for (const auto& a : i.addresses)
      if (in_tailnet(a)) out.push_back(a);
  }
  return out;
}

std::vector<Address> choose(const orvel_api::mesh::Reach& reach, const Interfaces& interfaces,
                            const OwnTailnet& own) {
  std::vector<Address> out;
  if (reach.tailnet) {
    out = tunnel_addresses(interfaces);
    if (out.size() >= 2) {
      if (auto mine = own()) {
        std::vector<Address> kept;
        for (const auto& a : *mine)
          if (std::find(out.begin(), out.end(), a) != out.end()) kept.push_back(a);
        out = std::move(kept);
      }
    }
  }
  if (reach.lan)
    for (const auto& a : lan_addresses(interfaces)) out.push_back(a);
  return out;
}

boost::asio::awaitable<std::optional<Interfaces>> interfaces() {
  auto listing = co_await orvel_core::task::spawn_blocking([]() -> std::optional<std::string> {
    std::error_code ec;
    const bool sbin = std::filesystem::exists("/sbin/ip", ec) && !ec;
    return output_of(sbin ? "/sbin/ip" : "ip", {"-4", "-o", "addr", "show"});
  });
  if (!listing) co_return std::nullopt;
  co_return ip_addr(*listing);
}

boost::asio::awaitable<std::vector<Address>> system_addresses(orvel_api::mesh::Reach reach) {
  if (!reach.tailnet && !reach.lan) co_return std::vector<Address>{};
  auto listed = co_await interfaces();
  if (!listed) co_return std::vector<Address>{};
  // The tailnet's own tool is not asked here: with several tunnel addresses
  // every one of them stays.
  const OwnTailnet unknown = [] { return std::optional<std::vector<Address>>(); };
  co_return choose(reach, *listed, unknown);
}

}  // namespace orvel_server::mesh::reach
