#pragma once

// Sync runs and head checks: the owner's watch over each account, the runs
// going and the head checks asked for. The sync role (sync.hpp) holds them;
// its handlers (start, end and pages of a run, head checks) are in this
// folder. Owner thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/accounts_state.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/spawn.hpp"
#include "orvel_engine/worker/sync/pacing.hpp"
#include "orvel_engine/worker/sync/remote.hpp"

namespace source_gmail::http {
class Lane;
}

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

  // The current run: its id, the request that waits for it and its page
  // bound. The account's task handle is SyncRuns::sync_tasks.
  std::uint64_t run = 0;
  std::optional<std::uint64_t> asked;
  std::optional<std::uint64_t> max_pages;
  std::shared_ptr<orvel_core::task::Guarded<pacing::Cooldown>> cooldown =
      std::make_shared<orvel_core::task::Guarded<pacing::Cooldown>>();
  Instant look_at{};
  bool writing = false;      // the task writes to the server
  bool backfilling = false;  // older mail is still to come
  bool front_flag = false;   // the next Gmail pass walks the newest mail again
  std::int64_t synced_at_ms = 0;  // the last successful pass, wall clock
  std::int64_t last_head_ms = 0;  // the last recorded head result, wall clock
  std::int64_t looked_ms = 0;     // the last head result seen, wall clock
};

// One running head check of an account: the requests that wait for its
// answer, the Gmail request lane it runs under and its task. A check must
// not move the stored cursor when `peek`.
struct HeadWatch {
  std::vector<std::uint64_t> waiters;
  std::shared_ptr<const source_gmail::http::Lane> lane;  // none for IMAP
  std::optional<orvel_core::task::AbortHandle> task;
  bool peek = true;
};

// Accounts whose older mail a sync task held back on a limited network.
// Sync tasks change it from their own thread.
using HeldBack = orvel_core::task::Guarded<std::set<std::string, std::less<>>>;

// At most this many accounts have a background task at once.
inline constexpr std::size_t kBusyAccounts = 4;

class SyncRuns {
 public:
  explicit SyncRuns(std::chrono::nanoseconds interval) : head_interval_(interval) {}

  // Other folders write these: accounts/ adds and drops watches, a job's
  // end drops a finished task.
  std::map<std::string, Watch, std::less<>> watches;
  std::map<std::string, orvel_core::task::AbortHandle, std::less<>> sync_tasks;

  // Head checks running, at most one per account.
  bool head_check_asked(const std::string& account) const { return head_watches_.contains(account); }
  bool head_checks_asked() const { return !head_watches_.empty(); }
  // Ended by Sync::drop_head, which answers their waiters.
  std::map<std::string, HeadWatch, std::less<>>& head_watches() { return head_watches_; }

  std::chrono::nanoseconds head_interval() const { return head_interval_; }
  void set_head_interval(std::chrono::nanoseconds interval) { head_interval_ = interval; }

  // Whether the app window is in front.
  bool foreground() const { return foreground_; }
  void set_foreground(bool on) { foreground_ = on; }

  // Shared with the sync tasks, which change what it holds.
  const std::shared_ptr<HeldBack>& held_back() const { return held_back_; }
  // The budget every background download draws on.
  const std::shared_ptr<pacing::Link>& link() const { return link_; }
  // Opens the sources of sync runs; tests put a double here.
  const std::shared_ptr<SourceOpener>& opener() const { return opener_; }
  void set_opener(std::shared_ptr<SourceOpener> opener) { opener_ = std::move(opener); }

  // A new watch's generation, and a new run's id: one counter. What a run
  // hands back carries the generation it started under, so that a page of a
  // replaced watch is refused, and its run id, so that an old run's end is.
  std::uint64_t next_generation() { return ++watch_generation_; }
  std::uint64_t watch_generation() const { return watch_generation_; }

 private:
  std::map<std::string, HeadWatch, std::less<>> head_watches_;
  std::chrono::nanoseconds head_interval_;
  bool foreground_ = false;
  std::shared_ptr<HeldBack> held_back_ = std::make_shared<HeldBack>();
  std::shared_ptr<SourceOpener> opener_ = std::make_shared<SourceOpener>();
  std::shared_ptr<pacing::Link> link_ = std::make_shared<pacing::Link>();
  std::uint64_t watch_generation_ = 0;
};

}  // namespace orvel_engine::worker
