#pragma once

// Sync runs and head checks: the owner's watch over each account, the runs
// going and the head checks asked for. The handlers (start, end and pages of
// a run, head checks) are in this folder. Owner thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_api/accounts_state.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_core/task/spawn.hpp"

namespace orvel_engine::worker {

using Instant = std::chrono::steady_clock::time_point;

// The owner's watch over one account.
struct Watch {
  orvel_api::accounts::SyncState state;
  std::optional<std::int64_t> trouble_since;  // wall clock ms
  Instant next_head;
  Instant next_sync;
  orvel_api::answer::Delta delta;
  std::uint64_t generation = 0;
  std::uint64_t run_generation = 0;
  std::optional<std::string_view> sign_in_reason;
  std::uint8_t attempts = 0;
  bool visible_pass = false;
  std::int64_t visible_pass_ms = 0;
  bool delivery_running = false;
  bool long_run = false;  // the running pass is a long pull
  bool sync_off = false;  // out of scheduled syncs
  std::optional<Instant> folders_checked;  // the last writable-folder refresh
};

class SyncRuns {
 public:
  explicit SyncRuns(std::chrono::nanoseconds interval) : head_interval(interval) {}

  std::map<std::string, Watch, std::less<>> watches;
  std::map<std::string, orvel_core::task::AbortHandle, std::less<>> sync_tasks;
  std::map<std::string, Instant, std::less<>> head_watches;  // head checks asked for
  std::chrono::nanoseconds head_interval;

  // A new watch's generation. What a run hands back carries the generation
  // it started under, so that a page of a replaced watch is refused.
  std::uint64_t next_generation() { return ++watch_generation_; }
  std::uint64_t watch_generation() const { return watch_generation_; }

 private:
  std::uint64_t watch_generation_ = 0;
};

}  // namespace orvel_engine::worker
