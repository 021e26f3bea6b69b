// The engine's own share of a service round trip: the same read command the
// socket benchmark sends ("Directory", answered by a query thread) through
// the in-process engine client, on a given profile (the service must not be
// running on it). Prints one JSON object of figures: the round trip alone,
// and with the answer written as the text of the socket's reply frame, as
// the service writes it before sending.
//
//   engine_directory PROFILE [COUNT] [WARM]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../running.hpp"
#include "orvel_api/wire.hpp"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  namespace wire = orvel_api::wire;
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_directory PROFILE [COUNT] [WARM]\n");
    return 2;
  }
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
  const std::size_t warm = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  if (count == 0) return 2;
  bench::Running engine(argv[1]);
  const auto command = std::move(*orvel_api::command::read_text(R"({"Directory":null})"));
  std::vector<double> us, written;
  us.reserve(count);
  written.reserve(count);
  std::size_t bytes = 0, failed = 0;
  for (std::size_t i = 0; i < warm + count; ++i) {
    const auto t0 = Clock::now();
    auto reply = engine.reply(command);
    const auto t1 = Clock::now();
    if (!reply || !*reply) {
      ++failed;
      continue;
    }
    const auto text =
        wire::shared_text(wire::ServerMessage::Reply{i + 1, wire::Outcome(std::move(*reply))});
    const auto t2 = Clock::now();
    if (text) bytes = (*text)->size();
    if (i >= warm) {
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      written.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
    }
  }
  if (us.empty()) {
    std::fprintf(stderr, "engine_directory: no command was answered\n");
    return 1;
  }
  std::sort(us.begin(), us.end());
  std::sort(written.begin(), written.end());
  std::printf(
      "{\"count\":%zu,\"median_us\":%.2f,\"p99_us\":%.2f,\"written_median_us\":%.2f,"
      "\"written_p99_us\":%.2f,\"reply_bytes\":%zu,\"failed\":%zu}\n",
      us.size(), us[us.size() / 2], us[us.size() * 99 / 100], written[written.size() / 2],
      written[written.size() * 99 / 100], bytes, failed);
  return failed ? 1 : 0;
}
