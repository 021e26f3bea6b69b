// The role state's small transitions: stopping the provider work of an
// account, stopping to follow a lead, waking (every mailbox decided afresh),
// a profile older than the mesh knows it (its due sends wait, its leads go),
// giving back the write jobs followers handed here, also those of followers
// that went quiet, and watching the accounts held only as copies. Owner
// thread.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace wake_steps {

// A follower that handed jobs here and has been quiet this long gets them back.
constexpr std::chrono::seconds kHandedQuiet{90};

}  // namespace wake_steps

void MeshMember::give_back(const std::string& account) {
  if (auto r = owner_.store().repl().return_jobs(account, std::nullopt); !r)
    log::note("store: return_jobs failed", r.error());
  auto& from = link_.roles.handed_from;
  std::erase_if(from, [&](const auto& pair) { return pair.first == account; });
}

void MeshMember::stop_fetching(const std::string& account) {
  SyncRuns& runs = needs_.sync_runs();
  const bool running = runs.sync_tasks.contains(account);
  needs_.drop_head(account);
  if (auto task = runs.sync_tasks.extract(account)) task.mapped().abort();
  needs_.cancel_spec(account);
  needs_.cancel_repair(account);
  needs_.stop_idle(account);
  std::optional<std::uint64_t> asked;
  if (auto w = runs.watches.find(account); w != runs.watches.end() && !running) {
    Watch& watch = w->second;
    asked = std::exchange(watch.asked, std::nullopt);
    watch.max_pages.reset();
    watch.writing = false;
    watch.long_run = false;
    if (std::holds_alternative<orvel_api::accounts::SyncState::Syncing>(watch.state.v)) watch.state = orvel_api::accounts::SyncState::Idle{};
  }
  if (auto side = link_.roles.sides.find(account); asked && side != link_.roles.sides.end())
    side->second.asked.push_back(*asked);
  needs_.accounts().notify_account(account);
}

void MeshMember::stop_following(const std::string& account) {
  roles::Mesh& m = link_.roles;
  if (auto found = m.sides.find(account); found != m.sides.end()) {
    // The page request ends; an answer already on its way no longer
    // matches a ticket.
    if (auto& asking = found->second.asking; asking && asking->task) asking->task->abort();
    found->second.asking.reset();
    found->second.handing = false;
  }
  // What waited for the lead's copy is read from the provider now.
  std::vector<follow::OpeningKey> waiting;
  for (const auto& [at, opening] : m.openings)
    if (at.first.account == account) waiting.push_back(at);
  for (const auto& at : waiting) read_direct(at);
}

void MeshMember::awoke(bool full) {
  roles::Mesh& m = link_.roles;
  const Instant now = std::chrono::steady_clock::now();
  m.settle_from = now;
  m.rejoined = false;
  // A leave in progress is over: nobody waits for its claims any more.
  m.leaving.reset();
  m.probed.clear();
  m.due = now;
  if (full) {
    m.reachable.clear();
    m.read_to_end.clear();
    m.reach.clear();
  }
  std::vector<std::string> accounts;
  for (const auto& [account, side] : m.sides) accounts.push_back(account);
  for (const auto& account : accounts) {
    if (full) give_back(account);
    roles::Side& side = m.sides.at(account);
    side.next_ask = now;
    side.fails = 0;
    // Every claim is told again after a wake.
    side.told.reset();
    if (std::holds_alternative<roles::LeadState::Known>(side.lead.v)) continue;
    side.lead = roles::LeadState::Unknown{};
    side.caught_up = false;
    // Nothing is fetched here until the roles take the account again.
    stop_fetching(account);
  }
}

void MeshMember::is_restored() {
  roles::Mesh& m = link_.roles;
  if (std::exchange(m.restored, true)) return;
  log::note_text("mesh", "this profile is older than the others know it: what was due to be sent waits");
  const std::int64_t due_by = std::max(orvel_core::time::now_ms(), m.started_ms);
  std::vector<std::string> accounts;
  for (const auto& [account, watch] : needs_.sync_runs().watches) accounts.push_back(account);
  for (const auto& account : accounts) {
    std::vector<orvel_api::mail::Outgoing> outgoing;
    if (auto r = owner_.store().outbox().outgoing_list(account); r) outgoing = std::move(*r);
    for (const auto& o : outgoing) {
      if ((o.state != "held" && o.state != "scheduled") || o.due_ms > due_by) continue;
      // Neither sent nor withdrawn: it waits for the person.
      if (auto r = owner_.store().outbox().send_state(o.id, "unconfirmed"); !r)
        log::note("store: send_state failed", r.error());
    }
    auto side = m.sides.find(account);
    if (side == m.sides.end() || !std::holds_alternative<roles::LeadState::Leading>(side->second.lead.v)) continue;
    side->second.lead = roles::LeadState::Unknown{};
    give_back(account);
    stop_fetching(account);
  }
  if (auto r = owner_.changed({}, {}, Changed{.directory = true}); !r) log::note("change not announced", r.error());
}

void MeshMember::return_stale(const std::vector<mesh::PeerSeen>& others,
                              const std::map<mesh::Told::HeardKey, mesh::Heard>& heard) {
  roles::Mesh& m = link_.roles;
  const auto pairs = m.handed_from;
  for (const auto& pair : pairs) {
    const auto& [account, server] = pair;
    const std::vector<roles::Other> seen = this->others(account, others, heard);
    const bool heard_lately = std::ranges::any_of(seen, [&](const roles::Other& o) {
      return o.server == server && std::chrono::duration_cast<std::chrono::seconds>(o.quiet) < wake_steps::kHandedQuiet;
    });
    if (heard_lately) continue;
    if (auto r = owner_.store().repl().return_jobs(account, server); !r) log::note("store: return_jobs failed", r.error());
    m.handed_from.erase(pair);
  }
}

void MeshMember::return_stale_now() {
  if (link_.roles.handed_from.empty() || !link_.joined()) return;
  const std::vector<mesh::PeerSeen> others = roster_without(link_.peers()->me());
  const auto heard = [&] {
    const auto& told = link_.told();
    return told ? told->heard() : std::map<mesh::Told::HeardKey, mesh::Heard>{};
  }();
  return_stale(others, heard);
}

Result<void, Fault> MeshMember::track_copied() {
  if (!link_.joined() || link_.peers()->roster().empty()) return {};
  std::vector<orvel_api::mail::AccountInfo> accounts;
  if (auto catalog = owner_.store().read_model().catalog(); catalog) accounts = std::move(catalog->accounts);
  for (const auto& entry : accounts) {
    if (entry.kind == "synthetic" || needs_.sync_runs().watches.contains(entry.id)) continue;
    auto copied = owner_.store().repl().peer_account_id(entry.id);
    if (!copied) return Err(orvel_store::to_fault(copied.error()));
    if (*copied) needs_.accounts().track(**copied);
  }
  return {};
}

}  // namespace orvel_engine::worker
