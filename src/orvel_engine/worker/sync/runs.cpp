// Head checks, and the hand-over of an account's queued writes and released
// sends. A run's start is start.cpp, its task task.cpp, its end end.cpp.

#include <utility>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "source_gmail/http/admission.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;

Result<void, Fault> Sync::check_head(const std::string& account, std::optional<std::uint64_t> asked) {
  if (needs_.connectivity().network() == NetworkPath::Offline) return Err(Fault(Fault::Offline{}));
  // Another server of the mesh fetches the account, or its lead is not
  // settled: the lead answers for it.
  if (!needs_.fetches(account)) return needs_.follow(account, asked);
  auto found = runs_.watches.find(account);
  if (found != runs_.watches.end()) {
    // An account cooling down after provider trouble is left alone.
    if (found->second.cooldown->lock()->remaining(std::chrono::steady_clock::now()).count() > 0) {
      if (asked) owner_.reply(*asked, Outcome(orvel_api::answer::Answer(orvel_api::answer::Answer::Synced{})));
      return {};
    }
    if (found->second.writing) return Err(Fault(Fault::Full{}));
  }
  // A second check joins the running one; somebody waiting for it puts its
  // Gmail requests ahead of background work.
  if (auto running = runs_.head_watches().find(account); running != runs_.head_watches().end()) {
    if (asked) {
      running->second.waiters.push_back(*asked);
      const auto& clients = needs_.accounts().gmail_clients();
      if (auto client = clients.find(account);
          client != clients.end() && client->second.client && running->second.lane)
        client->second.client->promote(*running->second.lane);
    }
    return {};
  }
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
  if (google) return look_history(account, asked);
  // While a run is under way only the inbox is looked at; otherwise the run
  // is the check.
  if (runs_.sync_tasks.contains(account)) return look_inbox(account, asked);
  return start_sync(account, asked);
}

Result<void, Fault> Sync::schedule_mail(const std::string& account) {
  // Offline, the writes go out with the first run after the network returns.
  if (needs_.connectivity().network() == NetworkPath::Offline) return {};
  // An account without a watch (the demonstration mailbox's, which takes
  // local edits) has no run to start: its writes stay queued, and the
  // command that queued them has succeeded.
  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) return {};
  Watch& watch = found->second;
  // A running write starts the run again itself, and that run picks the next job.
  if (watch.writing) return {};
  if (auto running = runs_.sync_tasks.extract(account)) {
    running.mapped().abort();
    watch.run = 0;
  }
  const std::optional<std::uint64_t> asked = std::exchange(watch.asked, std::nullopt);
  const std::optional<std::uint64_t> max_pages = std::exchange(watch.max_pages, std::nullopt);
  drop_head(account);
  needs_.cancel_spec(account);
  if (!asked && !owner_.settings().background) return {};
  if (auto r = start_sync(account, asked, max_pages); !r) {
    if (auto again = runs_.watches.find(account); again != runs_.watches.end()) again->second.asked = asked;
    sync_end(account, std::move(r).error());
  }
  return {};
}

void Sync::hold_for_write(const std::string& account, std::uint64_t run, orvel_core::task::AbortHandle handle,
                          std::optional<std::uint64_t> asked, std::optional<std::uint64_t> max_pages) {
  // A handle held before is let go of, not aborted.
  runs_.sync_tasks.insert_or_assign(account, std::move(handle));
  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) return;
  Watch& watch = found->second;
  watch.run = run;
  watch.writing = true;
  watch.backfilling = false;
  watch.asked = asked;
  watch.max_pages = max_pages;
  watch.look_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  watch.delta = {};
  watch.state = SyncState::Syncing{0};
  needs_.accounts().notify_account(account);
}

void Sync::end_write_hold(const std::string& account, std::optional<Fault> fault) {
  runs_.sync_tasks.erase(account);
  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) {
    log::note("account removed while its job ran", "finish");
    return;
  }
  found->second.writing = false;
  if (!fault) {
    auto again = start_sync(account, found->second.asked, found->second.max_pages);
    if (again) return;
    fault = std::move(again).error();
  }
  sync_end(account, std::move(*fault));
}

}  // namespace orvel_engine::worker
