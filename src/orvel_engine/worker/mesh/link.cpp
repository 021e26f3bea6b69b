// The roles and leaving at quit (the mesh requests are in peer_turn.cpp).
// The roles tick keeps the role state: waiting for other servers at
// start-up, falling back to fetching alone, entering the mesh, noticing a
// sleep or a network change, and holding the reads ahead while this server
// leads with no other server reachable, and it starts the page requests of
// followed accounts. The election itself (deciding, taking and raising terms,
// telling the claims) is not part of this engine yet: where the tick would
// call it, the sides stay as they are.

#include "orvel_engine/worker/mesh/member.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/mesh_records.hpp"

namespace orvel_engine::worker {

using orvel_core::Result;

namespace roles_turn {

using std::chrono::seconds;

bool any_stored_lead(const SyncRuns& runs, orvel_store::Store& store) {
  for (const auto& [account, watch] : runs.watches)
    if (auto led = orvel_store::led(store, account); led && *led) return true;
  return false;
}

// Whether some other server has not been heard from since the settle mark:
// its shortest time since a heard claim, else its roster quiet time when its
// entry carries claims, else never.
bool someone_unheard(const roles::Mesh& m, const std::vector<mesh::PeerSeen>& others,
                     const std::map<mesh::Told::HeardKey, mesh::Heard>& heard, Instant now) {
  const auto since_settle = now - m.settle_from;
  for (const auto& peer : others) {
    std::optional<std::chrono::nanoseconds> quiet;
    for (const auto& [key, h] : heard) {
      if (key.second != peer.id) continue;
      const auto ago = now - h.at;
      if (!quiet || ago < *quiet) quiet = ago;
    }
    if (!quiet && !peer.claims.empty()) quiet = peer.quiet;
    if (!quiet || *quiet > since_settle) return true;
  }
  return false;
}

}  // namespace roles_turn

std::optional<Instant> MeshMember::roles_due() const {
  if (!link_.joined()) return std::nullopt;
  const roles::Mesh& m = link_.roles;
  if (m.awaiting_peers) return m.due;
  const Instant now = std::chrono::steady_clock::now();
  // A read through the lead past its deadline goes to the provider.
  std::optional<Instant> first = m.next_opening();
  const auto consider = [&](Instant t) {
    if (!first || t < *first) first = t;
  };
  if (!m.in_mesh) {
    const auto& peers = link_.peers();
    const std::string me = peers->me();
    if (!me.empty())
      for (const auto& seen : peers->roster())
        if (seen.id != me) return now;
    return first;
  }
  for (const auto& [account, watch] : needs_.sync_runs().watches)
    if (!m.sides.contains(account)) return now;
  consider(m.due);
  if (m.leaving && !m.leaving->finished) consider(m.leaving->began + std::chrono::seconds(3));
  for (const auto& [account, side] : m.sides)
    if (std::holds_alternative<roles::LeadState::Known>(side.lead.v) && !side.asking) consider(side.next_ask);
  return first;
}

void MeshMember::leave_now() {}

void MeshMember::roles_tick() {
  using std::chrono::seconds;
  if (!link_.joined()) return;
  roles::Mesh& m = link_.roles;
  const auto& peers = link_.peers();
  std::string me = peers->me();
  if (me.empty()) return;
  const Instant now = std::chrono::steady_clock::now();
  const std::int64_t wall = orvel_core::time::now_ms();

  std::vector<mesh::PeerSeen> others;
  for (auto& seen : peers->roster())
    if (seen.id != me) others.push_back(std::move(seen));
  m.me = std::move(me);
  const bool was_ticked = std::exchange(m.ticked, true);

  const auto tail = [&] {
    // An account another computer fetches reads nothing ahead here and
    // repairs nothing: what was started while this computer fetched it stops.
    std::set<std::string, std::less<>> elsewhere;
    for (const auto& [account, watch] : needs_.sync_runs().watches)
      if (!fetches(account)) elsewhere.insert(account);
    for (const auto& account : needs_.repairing())
      if (!fetches(account)) elsewhere.insert(account);
    for (const auto& account : needs_.warming())
      if (!fetches(account)) elsewhere.insert(account);
    for (const auto& account : elsewhere) {
      needs_.cancel_spec(account);
      needs_.cancel_repair(account);
    }
    // Held sends of accounts another computer leads go to it.
    needs_.drafts().drive_relays();
    drive_opening();
  };

  if (others.empty()) {
    // Alone. At start-up, with lead records from an earlier mesh, the other
    // servers get a moment to show up before this one acts alone.
    if (!was_ticked && !m.in_mesh && now - m.started < roles::kPeersWait &&
        roles_turn::any_stored_lead(needs_.sync_runs(), owner_.store())) {
      m.awaiting_peers = true;
      m.ticked = false;
      m.due = m.started + roles::kPeersWait;
      tail();
      return;
    }
    m.awaiting_peers = false;
    if (was_ticked && !m.in_mesh) {
      tail();
      return;
    }
    std::vector<std::string> watched;
    for (const auto& [account, watch] : needs_.sync_runs().watches) watched.push_back(account);
    for (const auto& account : watched) {
      auto google = needs_.accounts().google_config(account);
      const bool here = (google && *google) || needs_.accounts().config(account).has_value();
      if (!here) {
        // A copy without a sign-in here keeps a side; nothing fetches it.
        stop_following(account);
        m.sides.insert_or_assign(account, roles::Side::make(roles::LeadState::Unknown{}, now, wall));
        continue;
      }
      // An account recorded as led elsewhere would be taken with the next
      // term here; terms are not part of this engine yet. Without a side
      // the account is fetched here.
      std::vector<std::uint64_t> asked;
      if (auto side = m.sides.extract(account)) asked = std::move(side.mapped().asked);
      answer_asked(account, asked);
    }
    m.in_mesh = false;
    m.lone_since.reset();
    m.lone_level->store(0);
    if (const auto& told = link_.told()) {
      told->set_claims({});
      told->set_view({});
    }
    tail();
    return;
  }

  m.awaiting_peers = false;
  if (!m.in_mesh) {
    m.in_mesh = true;
    m.clock_mark = roles::ClockMark{now, wall};
    std::vector<std::string> watched;
    for (const auto& [account, watch] : needs_.sync_runs().watches) watched.push_back(account);
    if (!was_ticked) {
      // The first roster read: every account is decided afresh. (Handed
      // jobs would be given back here; followers hand none to this engine yet.)
      for (const auto& account : watched)
        m.sides.insert_or_assign(account, roles::Side::make(roles::LeadState::Unknown{}, now, wall));
    } else {
      // Other servers are back after this one was alone.
      m.rejoined = m.joining && now - *m.joining < roles::kRejoinWindow;
      if (m.rejoined) m.settle_from = now;
      for (const auto& account : watched) {
        m.sides.insert_or_assign(account, roles::Side::make(roles::LeadState::Unknown{}, now, wall));
        // Unless a join has just begun, a signed-in, reachable account would
        // be taken at once with the next term; terms are not part of this
        // engine yet, so this server stops fetching it until the roles decide.
        if (!m.rejoined) stop_fetching(account);
      }
    }
  }

  // A sleep, or another network, and this server's standing is decided anew.
  const bool slept = m.slept(now, wall);
  m.clock_mark = roles::ClockMark{now, wall};
  const auto path = needs_.connectivity().network();
  const bool net_changed = m.net_seen && *m.net_seen != path;
  m.net_seen = path;
  if (!m.leaving) {
    if (slept || net_changed) awoke(slept);
  } else if (slept) {
    awoke(true);
  } else {
    const bool long_ago = now - m.leaving->began >= seconds(30);
    if (net_changed || long_ago) awoke(long_ago);
  }

  // One side per watched account.
  for (auto it = m.sides.begin(); it != m.sides.end();)
    it = needs_.sync_runs().watches.contains(it->first) ? std::next(it) : m.sides.erase(it);
  for (const auto& [account, watch] : needs_.sync_runs().watches)
    if (!m.sides.contains(account))
      m.sides.emplace(account, roles::Side::make(roles::LeadState::Unknown{}, now, wall));

  if (m.leaving) {
    m.due = now + seconds(1);
    tail();
    return;
  }

  const auto heard = [&] {
    const auto& told = link_.told();
    return told ? told->heard() : std::map<mesh::Told::HeardKey, mesh::Heard>{};
  }();
  const bool settling = now - m.settle_from < roles::kPeersWait && roles_turn::someone_unheard(m, others, heard, now);
  // Deciding each account's lead is not part of this engine yet: the sides
  // stay as they are.
  if (!settling) m.rejoined = false;

  // Leading with nobody to take over: after a while the reads ahead wait.
  const bool peer_reachable = std::ranges::any_of(others, [](const mesh::PeerSeen& p) { return p.reachable; });
  const bool leads = std::ranges::any_of(m.sides, [](const auto& e) {
    return std::holds_alternative<roles::LeadState::Leading>(e.second.lead.v);
  });
  if (peer_reachable || !leads) {
    m.lone_since.reset();
    m.lone_level->store(0);
  } else {
    if (!m.lone_since) m.lone_since = now;
    if (now - *m.lone_since < roles::kLoneHold) {
      m.lone_level->store(1);
    } else if (m.lone_level->exchange(2) != 2) {
      std::vector<std::string> watched;
      for (const auto& [account, watch] : needs_.sync_runs().watches) watched.push_back(account);
      for (const auto& account : watched) {
        needs_.cancel_spec(account);
        needs_.cancel_repair(account);
      }
    }
  }

  // Followed accounts ask their leads for what is new.
  drive_follow();
  tail();
  const bool open = std::ranges::any_of(
      m.sides, [](const auto& e) { return std::holds_alternative<roles::LeadState::Unknown>(e.second.lead.v); });
  m.due = now + (settling || open ? seconds(1) : seconds(5));
}

}  // namespace orvel_engine::worker
