#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <system_error>

#include "orvel_api/command/reading.hpp"
#include "orvel_core/json/source.hpp"
#include "orvel_platform/platform.hpp"
#include "orvel_text/utf8.hpp"
#include "orvelctl/engine_client.hpp"
#include "orvelctl/measure/measure.hpp"
#include "orvelctl/words.hpp"

extern char** environ;

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_core::Err;
using std::chrono::steady_clock;

namespace measure {

double ms_between(Instant from, Instant to) {
  const auto d = to - from;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

double ms_since(Instant from) { return ms_between(from, steady_clock::now()); }

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

std::optional<orvel_api::list::Key> first_thread(const orvel_api::list::ListPage& page) {
  for (const auto& row : page.rows)
    if (const auto* t = std::get_if<orvel_api::list::Row::Thread>(&row.v)) return t->value.key;
  return std::nullopt;
}

orvel_core::Result<std::uint64_t, std::string> rss_kib() {
  auto kib = orvel_platform::process_rss_kib();
  if (!kib) return Err(std::string("could not read process RSS"));
  return *kib;
}


}  // namespace measure

namespace {

// The first page as the `view` command asks for it by default.
cmd::Command launch_page() { return cmd::Command(cmd::View{default_query(orvel_core::views::PresetId::Column)}); }

// What "ps -o time= -p PID" prints for this process, trimmed. The command
// line is fixed: only our own process id goes into it.
orvel_core::Result<std::string, std::string> cpu_time() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(std::system_category().message(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string pid = std::to_string(::getpid());
  char a0[] = "ps", a1[] = "-o", a2[] = "time=", a3[] = "-p";
  char* argv[] = {a0, a1, a2, a3, pid.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, "ps", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  if (spawned == 0) {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (spawned != 0) return Err(std::system_category().message(spawned));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!orvel_text::valid_utf8(text)) return Err(std::string("stream did not contain valid UTF-8"));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  const auto lead = std::find_if_not(text.begin(), text.end(), blank);
  text.erase(text.begin(), lead);
  return text;
}

std::uint64_t wal_bytes(const std::filesystem::path& profile) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(profile / "orvel.sqlite-wal", ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

constexpr auto kIdleWait = std::chrono::seconds(5);

}  // namespace

Outcome launch(Link& link, Words words, Instant start, const std::filesystem::path& profile) {
  const double ready_ms = measure::ms_since(start);
  auto directory = link.ask_id(cmd::Directory{});
  if (!directory) return Err(std::move(directory).error());
  const auto* dir = std::get_if<Answer::Directory>(&directory->second.v);
  if (dir == nullptr) return Err(std::string("invalid directory reply"));
  const double directory_ms = measure::ms_since(start);
  auto first = link.ask_id(launch_page());
  if (!first) return Err(std::move(first).error());
  const auto* page = std::get_if<Answer::View>(&first->second.v);
  if (page == nullptr) return Err(std::string("missing view"));
  const double first_list_ms = measure::ms_since(start);
  ORVEL_TRY_ASSIGN(const std::uint64_t rss, measure::rss_kib());
  link.out() << "launch ready_ms=" << measure::fixed(ready_ms, 1) << " directory_ms=" << measure::fixed(directory_ms, 1)
             << " first_list_ms=" << measure::fixed(first_list_ms, 1) << " rows=" << page->value.rows.size()
             << " accounts=" << dir->value.accounts.size() << " rss_kib=" << rss << "\n";

  const auto idle_word = opt(words, "--idle-s");
  if (!idle_word) return {};
  ORVEL_TRY_ASSIGN(const std::uint64_t idle_s, words::parse_u64(*idle_word));
  ORVEL_TRY_ASSIGN(const std::string cpu_before, cpu_time());

  const Instant now = steady_clock::now();
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  const Instant deadline =
      idle_s >= static_cast<std::uint64_t>(longest) ? Instant::max() : now + std::chrono::seconds(idle_s);
  ORVEL_TRY_ASSIGN(std::uint64_t peak, measure::rss_kib());
  std::uint64_t events = 0;
  Instant next_sample = now;
  while (steady_clock::now() < deadline) {
    const Instant at = steady_clock::now();
    const Instant until = deadline - at < kIdleWait ? deadline : at + kIdleWait;
    if (link.next(until)) ++events;
    if (steady_clock::now() >= next_sample) {
      ORVEL_TRY_ASSIGN(const std::uint64_t sample, measure::rss_kib());
      peak = std::max(peak, sample);
      next_sample = steady_clock::now() + kIdleWait;
    }
  }

  const Instant closing = steady_clock::now();
  auto again = link.ask_id(launch_page());
  if (!again) return Err(std::move(again).error());
  ORVEL_TRY_ASSIGN(const std::uint64_t rss_after, measure::rss_kib());
  ORVEL_TRY_ASSIGN(const std::string cpu_after, cpu_time());
  const std::uint64_t wal = wal_bytes(profile);
  const double list_ms = measure::ms_since(closing);
  link.out() << "idle seconds=" << idle_s << " rss_kib=" << rss_after << " peak_rss_kib=" << peak
             << " cpu_before=" << cpu_before << " cpu_after=" << cpu_after << " events=" << events
             << " wal_bytes=" << wal << " list_ms=" << measure::fixed(list_ms, 1) << "\n";
  return {};
}

Outcome launch_measure(Client& client, Words words) {
  ClientLink link(client);
  return launch(link, words, client.started(), client.profile());
}

}  // namespace orvelctl::engine
