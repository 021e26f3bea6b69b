#pragma once

// An account's cooldown: how long its sync runs keep away from the server
// after slow or throttled answers. Shared by the account's watch and its
// running sync task behind one mutex, locked for reads and updates only,
// never across a wait.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "orvel_source/download_pacer.hpp"

namespace orvel_engine::worker::pacing {

struct Cooldown {
  std::optional<std::chrono::steady_clock::time_point> until;
  std::uint32_t slow_count = 0;  // slow answers in a row

  // What is left of the cooldown at `now`; zero when none or passed.
  std::chrono::nanoseconds remaining(std::chrono::steady_clock::time_point now) const;
  // A slow answer: waits `seconds` when given, else the backoff for the slow
  // count; at least 100 ms, never shorter than what is left, at most about a
  // century. Gives the delay used.
  std::chrono::nanoseconds slow(std::optional<std::uint64_t> seconds,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // A run that went well.
  void clear() {
    until.reset();
    slow_count = 0;
  }
};

// An account's backfill pacer, shared by its sync task and handed to the
// source as the hook of its older mail's requests: after a throttling answer
// older mail is pulled in small pages for a while. Any thread.
class Backfill final : public orvel_source::download::Download {
 public:
  static constexpr std::chrono::seconds kPause{60};
  void throttled(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    until_ = now + kPause;
  }
  void throttled() override { throttled(std::chrono::steady_clock::now()); }
  // A request may go at once: the pause shows in the smaller pages.
  boost::asio::awaitable<void> wait(std::uint64_t) override { co_return; }
  void response(std::chrono::nanoseconds) override {}
  // Whether the pause after a throttling answer still runs.
  bool slow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    std::lock_guard lock(mu_);
    return until_ && now < *until_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> until_;
};

}  // namespace orvel_engine::worker::pacing
