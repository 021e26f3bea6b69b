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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "orvel_api/command/command.hpp"
#include "orvel_api/wire.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_engine/providers/providers.hpp"

namespace {

using orvel_api::answer::Event;
using Clock = std::chrono::steady_clock;

// The host side: the wake callback signals, the host reads until empty.
struct Host {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard lk(m);
      woken = true;
      cv.notify_one();
    };
  }
  void wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return woken; });
    woken = false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_directory PROFILE [COUNT] [WARM]\n");
    return 2;
  }
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
  const std::size_t warm = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  Host host;
  orvel_engine::api::Options o;
  o.profile = argv[1];
  o.this_is_the_profile = true;
  o.providers = orvel_engine::providers::product();
  o.network = orvel_api::accounts::NetworkPath::Offline;
  auto started = orvel_engine::Engine::start(std::move(o), host.callback());
  if (!started) {
    std::fprintf(stderr, "engine_directory: the engine did not start\n");
    return 1;
  }
  auto engine = std::move(*started);
  for (bool ready = false; !ready;) {
    host.wait();
    while (auto e = engine->try_event()) ready |= std::holds_alternative<Event::Ready>(e->v);
  }
  const auto command = std::move(*orvel_api::command::read_text(R"({"Directory":null})"));
  std::vector<double> us, written;
  us.reserve(count);
  written.reserve(count);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < warm + count; ++i) {
    const auto t0 = Clock::now();
    (void)engine->submit(command);
    std::optional<Event> reply;
    while (!reply) {
      while (auto e = engine->try_event()) {
        if (e->is_reply()) {
          reply = std::move(e);
          break;
        }
      }
      if (!reply) host.wait();
    }
    const auto t1 = Clock::now();
    auto& r = std::get<Event::Reply>(reply->v);
    const auto text =
        orvel_api::wire::shared_text(orvel_api::wire::ServerMessage::Reply{i + 1, orvel_api::wire::Outcome(std::move(r.result))});
    const auto t2 = Clock::now();
    if (text) bytes = (*text)->size();
    if (i >= warm) {
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      written.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
    }
  }
  orvel_engine::Engine::join(std::move(engine));
  std::sort(us.begin(), us.end());
  std::sort(written.begin(), written.end());
  std::printf("{\"count\":%zu,\"median_us\":%.2f,\"p99_us\":%.2f,\"written_median_us\":%.2f,"
              "\"written_p99_us\":%.2f,\"reply_bytes\":%zu}\n",
              us.size(), us[us.size() / 2], us[us.size() * 99 / 100], written[written.size() / 2],
              written[written.size() * 99 / 100], bytes);
  return 0;
}
