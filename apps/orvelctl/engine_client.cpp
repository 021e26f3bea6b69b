#include "orvelctl/engine_client.hpp"

#include <algorithm>
#include <compare>
#include <cstdio>
#include <ostream>

#include "orvelctl/words.hpp"

namespace orvelctl::engine {

namespace cmd = orvel_api::command;
using orvel_api::answer::Answer;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::Err;

std::chrono::seconds request_limit(const cmd::Command& command) {
  return std::holds_alternative<cmd::Sync>(command.v) ? kSyncLimit : kRequestLimit;
}

Client::Client(
    std::unique_ptr<orvel_engine::Engine> engine, orvel_core::task::Receiver<Wake> wake,
    std::filesystem::path profile, Instant started,
    std::optional<orvel_core::task::BroadcastReceiver<orvel_api::profile::RepairProgress>> repair,
    bool diagnose_http, std::ostream& out)
    : engine_(std::move(engine)),
      wake_(std::move(wake)),
      profile_(std::move(profile)),
      started_(started),
      repair_(std::move(repair)),
      diagnose_http_(diagnose_http),
      out_(out) {}

std::optional<Event> Client::next(Instant deadline) {
  for (;;) {
    if (auto event = engine_->try_event()) return event;
    auto woken = wake_.blocking_recv_until(std::max(deadline, std::chrono::steady_clock::now()));
    if (woken) continue;
    if (woken.error() == orvel_core::task::RecvTimeoutError::Timeout) return std::nullopt;
    // The engine dropped its end of the wake channel: what it left is all.
    return engine_->try_event();
  }
}

orvel_core::Result<std::pair<std::uint64_t, Answer>, std::string> Client::ask_id(
    cmd::Command command) {
  const auto limit = request_limit(command);
  auto id = engine_->submit(std::move(command));
  if (!id) return Err(id.error().message());
  // Fixed at submission: other events never extend it.
  const Instant deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto event = next(deadline);
    if (!event) return Err(std::string("engine request timed out"));
    if (auto* reply = std::get_if<Event::Reply>(&event->v); reply && reply->id == *id) {
      if (!reply->result) return Err(reply->result.error().message());
      return std::pair<std::uint64_t, Answer>(*id, std::move(*reply->result));
    }
    if (event->is_stopped()) return Err(Fault(Fault::Closed{}).message());
  }
}

orvel_core::Result<orvel_api::accounts::DirectoryPage, std::string> Client::directory() {
  auto reply = ask_id(cmd::Directory{});
  if (!reply) return Err(std::move(reply).error());
  auto* page = std::get_if<Answer::Directory>(&reply->second.v);
  if (page == nullptr) return Err(std::string("invalid directory reply"));
  return std::move(page->value);
}

const orvel_api::accounts::Account* find_account(const orvel_api::accounts::DirectoryPage& directory,
                                                 std::string_view word) {
  for (const auto& a : directory.accounts)
    if (a.info.name == word || a.info.id == word) return &a;
  return nullptr;
}

std::optional<std::string_view> opt(Words words, std::string_view name) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == name) return std::string_view(words[i + 1]);
  return std::nullopt;
}

orvel_core::Result<std::chrono::nanoseconds, std::string> ms(Words words, std::string_view name,
                                                             std::chrono::milliseconds fallback) {
  auto value = opt(words, name);
  if (!value) return std::chrono::nanoseconds(fallback);
  auto n = words::parse_u64(*value);
  if (!n) return Err(std::move(n).error());
  // Whole seconds plus the rest as nanoseconds: no 64-bit nanosecond count
  // holds every millisecond value.
  const std::uint64_t seconds = *n / 1000;
  const auto max_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (seconds >= max_seconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds) + std::chrono::milliseconds(*n % 1000);
}

void times(std::ostream& out, std::string_view label, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  const std::size_t n = samples.size();
  const std::size_t p95 = (n * 95 + 99) / 100 - 1;
  char line[160];
  std::snprintf(line, sizeof line, " n=%zu p50_ms=%.3f p95_ms=%.3f max_ms=%.3f\n", n,
                samples[n / 2], samples[p95], samples[n - 1]);
  out << label << line;
}

}  // namespace orvelctl::engine
