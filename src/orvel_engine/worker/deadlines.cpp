#include "orvel_engine/worker/deadlines.hpp"

#include <algorithm>

#include "orvel_api/state.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/agents/agent_link.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker::deadlines {

using namespace std::chrono;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr seconds kIdle{60};

bool syncing(const Worker& w, const std::string& account) { return w.sync().runs().sync_tasks.contains(account); }

// A watch that scheduled syncs consider.
bool schedulable(const Worker& w, const std::string& account, const Watch& watch) {
  return !syncing(w, account) && !watch.sync_off;
}

// A long run whose head is not being looked at already.
bool head_wanted(const Worker& w, const std::string& account, const Watch& watch) {
  return syncing(w, account) && watch.long_run && !w.sync().runs().head_check_asked(account);
}

// Backing off after a failed sync, or waiting for a sign-in: either way the
// account's next sync, not the hold, says when its mail may go. A held
// message of an account that needs a sign-in would otherwise be due again at
// every turn, each turn asking the provider (and the keyring) for a token
// that it refuses.
bool backing_off(const Watch& watch) {
  return std::holds_alternative<SyncState::Retry>(watch.state.v) ||
         std::holds_alternative<SyncState::SignInNeeded>(watch.state.v);
}

void keep_earlier(Pair& kept, Instant at, const std::string& account) {
  if (!kept || at < kept->first) kept.emplace(at, account);
}

}  // namespace

Instant from_store_time(std::int64_t t_ms, std::int64_t wall_ms, Instant now, milliseconds cap) {
  if (t_ms <= wall_ms) return now;
  // The difference of two signed values of which the first is larger fits
  // in an unsigned one.
  const std::uint64_t wait = static_cast<std::uint64_t>(t_ms) - static_cast<std::uint64_t>(wall_ms);
  return now + milliseconds(std::min<std::uint64_t>(wait, static_cast<std::uint64_t>(cap.count())));
}

nanoseconds head_spacing(nanoseconds interval, bool foreground) {
  return std::min<nanoseconds>(interval, foreground ? seconds(5) : seconds(30));
}

bool background_online(const Worker& w) { return w.settings.background && w.connectivity.network() != NetworkPath::Offline; }

std::optional<Instant> sync_start(const Worker& w) {
  if (!background_online(w)) return std::nullopt;
  if (w.sync().runs().sync_tasks.size() >= kSyncRuns) return std::nullopt;
  std::optional<Instant> out;
  for (const auto& [account, watch] : w.sync().runs().watches) {
    if (!schedulable(w, account, watch)) continue;
    if (!out || watch.next_sync < *out) out = watch.next_sync;
  }
  return out;
}

std::vector<std::string> sync_due(const Worker& w, Instant now) {
  std::vector<std::string> out;
  for (const auto& [account, watch] : w.sync().runs().watches)
    if (schedulable(w, account, watch) && watch.next_sync <= now) out.push_back(account);
  return out;
}

std::optional<Instant> head_check(const Worker& w) {
  if (!background_online(w)) return std::nullopt;
  std::optional<Instant> out;
  for (const auto& [account, watch] : w.sync().runs().watches) {
    if (!head_wanted(w, account, watch)) continue;
    if (!out || watch.next_head < *out) out = watch.next_head;
  }
  return out;
}

std::vector<std::string> head_due(const Worker& w, Instant now) {
  std::vector<std::string> out;
  for (const auto& [account, watch] : w.sync().runs().watches)
    if (head_wanted(w, account, watch) && watch.next_head <= now) out.push_back(account);
  return out;
}

Result<Pair, Fault> hold_release(Worker& w, Instant now, std::int64_t wall_ms) {
  Pair kept;
  if (!background_online(w)) return kept;
  for (const auto& [account, watch] : w.sync().runs().watches) {
    if (watch.delivery_running || watch.sync_off) continue;
    auto t = w.store.owner_upkeep().next_hold(account);
    if (!t) return Err(orvel_store::to_fault(t.error()));
    if (!*t) continue;
    Instant at = from_store_time(**t, wall_ms, now, kShortCap);
    // An account that backs off after a failed sync sends with its next sync.
    if (backing_off(watch)) at = std::max(at, watch.next_sync);
    keep_earlier(kept, at, account);
  }
  return kept;
}

Pair draft_cleanup(Worker& w, Instant now, std::int64_t wall_ms) {
  Pair kept;
  if (!background_online(w)) return kept;
  for (const auto& [account, watch] : w.sync().runs().watches) {
    if (w.drafts().cleaning(account)) continue;
    if (w.mesh().link().joined() && !w.mesh().fetches(account)) continue;
    auto t = w.store.owner_upkeep().draft_cleanup_next(account);
    if (!t || !*t) continue;
    keep_earlier(kept, from_store_time(**t, wall_ms, now, kShortCap), account);
  }
  return kept;
}

std::optional<Instant> prepared_expiry(const Worker& w) { return w.accounts().prepared_expiry(); }

std::optional<Instant> unreadable(Worker& w, Instant now, std::int64_t wall_ms) {
  if (!background_online(w)) return std::nullopt;
  auto t = w.store.owner_upkeep().next_problem_due();
  if (!t || !*t) return std::nullopt;
  return from_store_time(**t, wall_ms, now, kLongCap);
}

std::optional<Instant> later(Worker& w, Instant now, std::int64_t wall_ms) {
  if (!w.settings.background || w.triage().later_held()) return std::nullopt;
  auto t = w.triage().next_later();
  if (!t) return std::nullopt;
  return from_store_time(*t, wall_ms, now, kLongCap);
}

bool search_waiting(Worker& w) {
  auto backlog = w.store.searcher().search_backlog();
  return backlog && *backlog > 0;
}

Result<Turn, Fault> compute(Worker& w, Instant now, std::int64_t wall_ms, Instant minute) {
  Turn turn;
  turn.at[kSyncStart] = sync_start(w);
  turn.at[kHead] = head_check(w);
  ORVEL_TRY_ASSIGN(turn.hold, hold_release(w, now, wall_ms));
  if (turn.hold) turn.at[kHoldRelease] = turn.hold->first;
  turn.cleanup = draft_cleanup(w, now, wall_ms);
  if (turn.cleanup) turn.at[kDraftCleanup] = turn.cleanup->first;
  turn.at[kPrepared] = prepared_expiry(w);
  turn.at[kDraftSave] = w.drafts().next_draft_due();
  turn.at[kUnreadable] = unreadable(w, now, wall_ms);
  turn.at[kLater] = later(w, now, wall_ms);
  turn.at[kAgentTurn] = w.agents().open_due();
  turn.at[kArrival] = w.upkeep().arrival_deadline();
  if (search_waiting(w)) turn.at[kSearchTick] = now + kSearchGap;
  turn.at[kMinute] = minute;
  return turn;
}

void start_due_syncs(Worker& w, Instant now) {
  for (const auto& account : sync_due(w, now)) {
    if (w.sync().runs().sync_tasks.size() >= kSyncRuns) break;  // the rest wait for a run to end
    if (auto r = w.sync().start_sync(account); !r) w.sync().sync_end(account, std::move(r).error());
  }
}

void check_due_heads(Worker& w, Instant now) {
  const nanoseconds spacing = head_spacing(w.sync().runs().head_interval(), w.sync().runs().foreground());
  for (const auto& account : head_due(w, now)) {
    if (auto it = w.sync().runs().watches.find(account); it != w.sync().runs().watches.end())
      it->second.next_head = now + spacing;
    if (auto r = w.sync().check_head(account); !r) log::note("check_head failed", r.error());
  }
}

void expire_prepared(Worker& w, Instant now) {
  w.accounts().expire_prepared(now);
}

Result<void, Fault> release_hold(Worker& w, std::string account) { return w.sync().schedule_mail(account); }

void clean_drafts(Worker& w, std::string account) {
  auto started = w.drafts().clean_drafts_for(account);
  if (started && *started) return;
  if (auto r = w.store.owner_upkeep().draft_cleanup_defer(account); !r)
    log::note("store: draft_cleanup_defer failed", r.error());
}

void index_step(Worker& w) {
  if (auto r = w.store.searcher().index_some(); !r)
    log::note("search index step failed", r.error());
}

Result<void, Fault> housekeeping(Worker& w, Instant now) {
  const bool idle = duration_cast<seconds>(now - w.last_command) >= kIdle;
  if (!w.idle_compacted && idle) w.idle_compact();
  if (orvel_api::state::DAMAGED.load() && !w.repair_tried) {
    if (auto r = w.repair_now(); !r) return r;
  }
  if (idle) {
    if (w.mesh().link().joined()) {
      w.upkeep().idle_scrub_here();
    } else {
      w.upkeep().idle_scrub();
    }
  }
  return {};
}

}  // namespace orvel_engine::worker::deadlines
