#pragma once

// The owner's timers. No timer survives a turn: at the top of every turn the
// deadlines are computed afresh from the worker and the store, so whatever the
// last turn did shows in the next one without bookkeeping.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel_engine/worker/push.hpp"

namespace orvel_engine::worker {
class Worker;
}  // namespace orvel_engine::worker

namespace orvel_engine::worker::deadlines {

// The branches of the owner's select, in their polling order.
enum Branch : unsigned {
  kFresh = 0,
  kArrival,
  kPrepared,
  kSearchTick,
  kHead,
  kHoldRelease,
  kDraftCleanup,
  kDraftSave,
  kUnreadable,
  kLater,
  kAgentTurn,
  kMesh,
  kStop,
  kMinute,
  kCommands,
  kPushes,
  kJobs,
  kSyncStart,
  kBranches,
};

inline constexpr std::chrono::milliseconds kShortCap{10'000};   // held sends, draft clean-ups
inline constexpr std::chrono::milliseconds kLongCap{3'600'000};  // unreadable and later work
inline constexpr std::chrono::milliseconds kSearchGap{5};
inline constexpr std::size_t kSyncRuns = 4;

using Pair = std::optional<std::pair<Instant, std::string>>;

// One turn's deadlines; an absent one disarms its branch.
struct Turn {
  std::array<std::optional<Instant>, kBranches> at{};
  Pair hold;     // the account whose held sends are due first
  Pair cleanup;  // the account whose draft clean-up is due first
};

// A store time (wall-clock ms) as an instant: never before `now`, never more
// than `cap` after it.
Instant from_store_time(std::int64_t t_ms, std::int64_t wall_ms, Instant now, std::chrono::milliseconds cap);

// The spacing of head checks during a long sync run.
std::chrono::nanoseconds head_spacing(std::chrono::nanoseconds interval, bool foreground);

// Whether the engine runs long-lived and the computer is not offline.
bool background_online(const Worker& w);

std::optional<Instant> sync_start(const Worker& w);
// The accounts whose sync is due at `now`, in id order.
std::vector<std::string> sync_due(const Worker& w, Instant now);
std::optional<Instant> head_check(const Worker& w);
std::vector<std::string> head_due(const Worker& w, Instant now);
// A store failure here ends the owner loop.
orvel_core::Result<Pair, Fault> hold_release(Worker& w, Instant now, std::int64_t wall_ms);
Pair draft_cleanup(Worker& w, Instant now, std::int64_t wall_ms);
std::optional<Instant> prepared_expiry(const Worker& w);
std::optional<Instant> unreadable(Worker& w, Instant now, std::int64_t wall_ms);
std::optional<Instant> later(Worker& w, Instant now, std::int64_t wall_ms);
// Whether rows wait to be indexed; a store failure counts as none.
bool search_waiting(Worker& w);

// Every deadline of a turn, in the order the owner computes them.
orvel_core::Result<Turn, Fault> compute(Worker& w, Instant now, std::int64_t wall_ms, Instant minute);

// ---- what a fired branch does ----
void start_due_syncs(Worker& w, Instant now);
void check_due_heads(Worker& w, Instant now);
void expire_prepared(Worker& w, Instant now);
orvel_core::Result<void, Fault> release_hold(Worker& w, std::string account);
void clean_drafts(Worker& w, std::string account);
void index_step(Worker& w);

// The idle housekeeping at the end of a turn; a failed repair ends the loop.
orvel_core::Result<void, Fault> housekeeping(Worker& w, Instant now);

}  // namespace orvel_engine::worker::deadlines
