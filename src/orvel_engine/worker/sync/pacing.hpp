#pragma once

// An account's cooldown: how long its sync runs keep away from the server
// after slow or throttled answers. Shared by the account's watch and its
// running sync task behind one mutex, locked for reads and updates only,
// never across a wait.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_source/download.hpp"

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

// The worker's one link, shared by every pacer: the instant its byte budget
// is free again, and a hold raised while foreground work is pending. Any
// thread; each operation locks for a few field updates only.
class Link {
 public:
  Link() : hold_(orvel_core::task::watch(false).first) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Raises or lowers the hold; receivers are woken only by a change.
  void hold(bool on) {
    hold_.send_if_modified([on](bool& held) { return std::exchange(held, on) != on; });
  }
  bool held() const { return hold_.borrow(); }
  orvel_core::task::WatchReceiver<bool> hold_receiver() const { return hold_.subscribe(); }

  // Takes `d` of the budget after whatever is taken already (from `now` when
  // the link is free) and gives the instant this share ends.
  std::chrono::steady_clock::time_point take(std::chrono::nanoseconds d, std::chrono::steady_clock::time_point now);
  std::optional<std::chrono::steady_clock::time_point> next_free() const { return *next_free_.lock(); }

 private:
  orvel_core::task::WatchSender<bool> hold_;
  orvel_core::task::Guarded<std::optional<std::chrono::steady_clock::time_point>> next_free_;
};

// The pacer of one long download, handed to the source as the hook of its
// paced requests. Every pacer draws on the worker's link, so the rates bound
// all background downloading together; a slow period (after a slow answer or
// a throttle) halves this pacer's rate only. Any thread.
class Backfill final : public orvel_source::download::Download {
 public:
  static constexpr std::uint64_t kRate = 131'072;      // bytes per second
  static constexpr std::uint64_t kSlowRate = 20'480;   // for an account known to be slow
  static constexpr std::chrono::seconds kPause{60};    // after a throttle
  static constexpr std::chrono::seconds kSlowSpell{10};  // after a slow answer

  explicit Backfill(std::shared_ptr<Link> link = std::make_shared<Link>(), bool slow_account = false);

  const std::shared_ptr<orvel_source::download::Progress>& progress() const { return progress_; }
  const std::shared_ptr<Link>& link() const { return link_; }
  std::uint64_t rate() const { return rate_; }

  // Whether a slow period runs.
  bool slow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    std::lock_guard lock(mu_);
    return now < slow_until_;
  }

  // Takes the link's budget for `bytes` at the current rate and gives the
  // instant the request may go; `wait` sleeps until then.
  std::chrono::steady_clock::time_point reserve(std::uint64_t bytes, std::chrono::steady_clock::time_point now);
  // Spends the budget of bytes fetched without a wait, at the full rate.
  void charge(std::uint64_t bytes, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  boost::asio::awaitable<void> wait(std::uint64_t bytes) override;
  void response(std::chrono::nanoseconds took) override { response(took, std::chrono::steady_clock::now()); }
  void response(std::chrono::nanoseconds took, std::chrono::steady_clock::time_point now);
  void throttled() override { throttled(std::chrono::steady_clock::now()); }
  void throttled(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    slow_until_ = now + kPause;
  }

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<orvel_source::download::Progress> progress_;
  std::uint64_t rate_;
  mutable std::mutex mu_;
  std::optional<std::chrono::nanoseconds> fastest_;
  // A new pacer is fast.
  std::chrono::steady_clock::time_point slow_until_ = std::chrono::steady_clock::time_point::min();
};

}  // namespace orvel_engine::worker::pacing
