// The engine's own share of a search_mail tool call: the same SearchMail
// command the tool sends (the text, the scope "@live", 30 hits, the first
// page) through the in-process engine client, on a given profile (the
// service must not be running on it). Prints one JSON object of figures:
// the round trip one at a time, and the calls a second with AT_ONCE
// commands outstanding at every moment.
//
//   engine_search PROFILE TEXT [COUNT] [WARM] [AT_ONCE]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../running.hpp"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  namespace cmd = orvel_api::command;
  if (argc < 3) {
    std::fprintf(stderr, "usage: engine_search PROFILE TEXT [COUNT] [WARM] [AT_ONCE]\n");
    return 2;
  }
  const std::size_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2'000;
  const std::size_t warm = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 200;
  const std::size_t at_once = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 8;
  if (count == 0 || at_once == 0) return 2;
  bench::Running engine(argv[1]);
  const cmd::Command command(cmd::SearchMail{argv[2], "@live", 30, std::nullopt});
  std::vector<double> us;
  us.reserve(count);
  std::size_t failed = 0, hits = 0;
  for (std::size_t i = 0; i < warm + count; ++i) {
    const auto t0 = Clock::now();
    auto reply = engine.reply(command);
    const auto t1 = Clock::now();
    if (!reply || !*reply) {
      ++failed;
      continue;
    }
    if (auto* page = std::get_if<orvel_api::answer::Answer::SearchPage>(&(**reply).v)) hits = page->value.hits.size();
    if (i >= warm) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (us.empty()) {
    std::fprintf(stderr, "engine_search: no command was answered\n");
    return 1;
  }
  std::sort(us.begin(), us.end());
  const auto t0 = Clock::now();
  const std::size_t good = engine.pipelined(command, at_once, count);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  failed += count - good;
  std::printf(
      "{\"count\":%zu,\"median_us\":%.2f,\"p99_us\":%.2f,\"hits\":%zu,\"at_once\":%zu,\"per_s\":%.1f,"
      "\"failed\":%zu}\n",
      us.size(), us[us.size() / 2], us[us.size() * 99 / 100], hits, at_once, static_cast<double>(good) / seconds,
      failed);
  return failed ? 1 : 0;
}
