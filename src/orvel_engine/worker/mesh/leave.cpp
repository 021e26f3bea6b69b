// Leaving in order: when the service stops, the computer leaves the mesh or
// is about to sleep, this server gives its leads up one by one. Running
// syncs of a led account get a moment to end; then each lead is released at
// this server's change-log head, the followers' held pages are answered so
// they can read up to it, and the release claims are told. A sleep waits
// for that (at most 2.5 s) before it lets the computer go.

#include <algorithm>
#include <string>
#include <vector>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

namespace leaving {

// Running syncs of a led account may end on their own this long.
inline constexpr std::chrono::seconds kSyncGrace{3};
// A sleep waits at most this long for the leads to be released.
inline constexpr std::chrono::milliseconds kSleepGrace{2500};

}  // namespace leaving

void MeshMember::leave(std::optional<mesh::Reply<std::vector<mesh::Claim>>> reply) {
  roles::Mesh& m = link_.roles;
  if (!m.in_mesh) {
    if (reply) reply->send(std::vector<mesh::Claim>{});
    return;
  }
  if (!m.leaving) {
    m.leaving = roles::Leaving{std::chrono::steady_clock::now(), false, {}};
    // Nothing new is fetched for the accounts led here. A sync pass that
    // runs is left its moment to end (end_leaving), so only the rest of the
    // provider work stops now.
    for (const auto& account : m.leading()) {
      give_back(account);
      if (!needs_.sync_runs().sync_tasks.contains(account)) {
        stop_fetching(account);
        continue;
      }
      needs_.drop_head(account);
      needs_.cancel_spec(account);
      needs_.cancel_repair(account);
      needs_.stop_idle(account);
      needs_.accounts().notify_account(account);
    }
  }
  if (reply) m.leaving->waiters.push_back(std::move(*reply));
  end_leaving();
}

void MeshMember::end_leaving() {
  roles::Mesh& m = link_.roles;
  if (!m.leaving) return;
  const Instant now = std::chrono::steady_clock::now();
  SyncRuns& runs = needs_.sync_runs();
  if (!m.leaving->finished) {
    const auto led = m.leading();
    const auto running = [&](const std::string& account) { return runs.sync_tasks.contains(account); };
    if (now - m.leaving->began < leaving::kSyncGrace && std::ranges::any_of(led, running)) return;
    for (const auto& account : led) {
      if (!running(account)) continue;
      if (auto task = runs.sync_tasks.extract(account)) task.mapped().abort();
      if (auto w = runs.watches.find(account); w != runs.watches.end()) {
        Watch& watch = w->second;
        watch.asked.reset();
        watch.max_pages.reset();
        watch.writing = false;
        watch.long_run = false;
        if (std::holds_alternative<orvel_api::accounts::SyncState::Syncing>(watch.state.v))
          watch.state = orvel_api::accounts::SyncState::Idle{};
      }
      needs_.drafts().withdraw_sends(account);
      if (auto r = owner_.store().account_book().interrupt_writes(account); !r)
        log::note("store: interrupt_writes failed", r.error());
    }
    // Each lead is released at the change-log head the followers can read.
    for (auto& [account, side] : m.sides) {
      const auto* leading = std::get_if<roles::LeadState::Leading>(&side.lead.v);
      if (!leading) continue;
      const std::uint64_t term = leading->term;
      const std::uint64_t last = feed_head(account);
      side.lead = roles::LeadState::Released{term, last};
      side.head = last;
    }
    feed_held();
    if (link_.peers()) {
      const auto others = roster_without(m.me);
      const auto& told = link_.told();
      const auto heard = told ? told->heard() : std::map<mesh::Told::HeardKey, mesh::Heard>{};
      tell(others, heard);
    }
  }
  std::vector<mesh::Claim> releases;
  if (const auto& told = link_.told())
    for (auto& claim : told->claims())
      if (claim.release) releases.push_back(std::move(claim));
  m.leaving->finished = true;
  for (auto& waiter : std::exchange(m.leaving->waiters, {})) waiter.send(releases);
}

void MeshMember::leave_now() {
  leave(std::nullopt);
  roles::Mesh& m = link_.roles;
  if (!m.leaving) return;
  // The moment for running syncs is skipped: the engine quits.
  const Instant skipped = std::chrono::steady_clock::now() - leaving::kSyncGrace;
  m.leaving->began = std::min(m.leaving->began, skipped);
  end_leaving();
}

void MeshMember::power_notice(bool sleeping) {
  roles::Mesh& m = link_.roles;
  // No live update survives a sleep: after waking each is made afresh.
  for (const auto& [account, watch] : needs_.sync_runs().watches) needs_.stop_idle(account);
  if (sleeping) {
    m.sleep_notice = std::chrono::steady_clock::now();
    m.may_sleep = false;
    // The service announces the sleep to the peers and then says MaySleep.
    m.sleep_watched = false;
    if (const auto& told = link_.told()) m.sleep_watched = told->sleeps().add_one();
    leave(std::nullopt);
    go_check();
    return;
  }
  // A pass that failed because the network was gone is due again at once,
  // once the network is known to be there.
  if (const auto path = needs_.connectivity().network();
      path != orvel_api::accounts::NetworkPath::Offline && path != orvel_api::accounts::NetworkPath::Unknown)
    for (auto& [account, watch] : needs_.sync_runs().watches) {
      const auto* retry = std::get_if<orvel_api::accounts::SyncState::Retry>(&watch.state.v);
      if (!retry) continue;
      const auto* provider = std::get_if<Fault::Provider>(&retry->cause.v);
      const bool offline = std::holds_alternative<Fault::Offline>(retry->cause.v) ||
                           (provider && provider->value.kind == orvel_source::FailureKind::Unavailable);
      if (!offline) continue;
      watch.attempts = 0;
      watch.next_sync = std::chrono::steady_clock::now();
    }
  if (m.leaving) awoke(true);
  for (auto& [account, side] : m.sides) side.told.reset();
  roles_tick();
  if (!m.in_mesh) needs_.freshen("awake");
}

void MeshMember::go_check() {
  roles::Mesh& m = link_.roles;
  if (!m.sleep_notice) return;
  const bool done = !m.leaving || m.leaving->finished;
  const bool late = std::chrono::steady_clock::now() - *m.sleep_notice > leaving::kSleepGrace;
  if (!(!m.in_mesh || (done && (m.may_sleep || !m.sleep_watched)) || late)) return;
  m.sleep_notice.reset();
  needs_.connectivity().say("go");
}

}  // namespace orvel_engine::worker
