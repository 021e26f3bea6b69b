// The roles tick: the periodic turn of the role state. One tick reads who is
// in the mesh, keeps one side per watched account, decides per account
// whether this server leads, follows or waits, acts on changed decisions,
// starts the peer tasks the decisions need, hands writes and sends to the
// leads and tells this server's claims. Without other servers it falls back
// to fetching alone. It never waits on the network: every call to another
// computer or a provider is a task whose result comes back through `came`.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mesh/elect.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/mesh_records.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

using std::chrono::seconds;

namespace tick {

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

std::vector<std::string> watched(const SyncRuns& runs) {
  std::vector<std::string> out;
  out.reserve(runs.watches.size());
  for (const auto& [account, watch] : runs.watches) out.push_back(account);
  return out;
}

bool offline(const std::optional<orvel_api::accounts::NetworkPath>& path) {
  return path && *path == orvel_api::accounts::NetworkPath::Offline;
}

}  // namespace tick

std::optional<Instant> MeshMember::roles_due() const {
  if (!link_.joined()) return std::nullopt;
  const roles::Mesh& m = link_.roles;
  if (m.awaiting_peers) return m.due;
  const Instant now = std::chrono::steady_clock::now();
  if (!m.in_mesh) {
    const auto& peers = link_.peers();
    const std::string me = peers->me();
    if (!me.empty())
      for (const auto& seen : peers->roster())
        if (seen.id != me) return now;
    return m.next_opening();
  }
  for (const auto& [account, watch] : needs_.sync_runs().watches)
    if (!m.sides.contains(account)) return now;
  std::optional<Instant> first = m.due;
  const auto consider = [&](Instant t) {
    if (!first || t < *first) first = t;
  };
  for (const auto& held : m.held) consider(held.deadline);
  if (m.sleep_notice) consider(*m.sleep_notice + std::chrono::milliseconds(2500));
  if (m.leaving && !m.leaving->finished) consider(m.leaving->began + seconds(3));
  if (auto opening = m.next_opening()) consider(*opening);
  for (const auto& [account, side] : m.sides)
    if (std::holds_alternative<roles::LeadState::Known>(side.lead.v) && !side.asking) consider(side.next_ask);
  return first;
}

void MeshMember::stop_elsewhere() {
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
}

void MeshMember::roles_tick() {
  if (!link_.joined()) return;
  roles::Mesh& m = link_.roles;
  const auto& peers = link_.peers();
  auto& store = owner_.store();
  std::string me = peers->me();
  if (me.empty()) return;
  const Instant now = std::chrono::steady_clock::now();
  const std::int64_t wall = orvel_core::time::now_ms();
  const auto watched = tick::watched(needs_.sync_runs());

  // A new server id: the lead records that named the old one name it now.
  if (!m.me.empty() && m.me != me)
    for (const auto& account : watched) {
      auto led = store.repl().led(account);
      if (!led || !*led || (*led)->server != m.me) continue;
      if (auto r = store.repl().set_led(account, orvel_store::repl::Led{(*led)->term, me}); !r)
        log::note("store: set_led failed", r.error());
    }

  std::vector<mesh::PeerSeen> others;
  std::optional<orvel_mesh::list::Kind> own_kind;
  for (auto& seen : peers->roster()) {
    if (seen.id == me) {
      if (!own_kind) own_kind = seen.kind;
      continue;
    }
    others.push_back(std::move(seen));
  }
  m.portable = own_kind ? std::optional<bool>(*own_kind == orvel_mesh::list::Kind::Portable) : std::nullopt;
  m.me = std::move(me);
  const bool was_ticked = std::exchange(m.ticked, true);

  if (others.empty()) {
    alone(was_ticked, now, wall);
    // Held sends and reads through a lead that is gone end here too.
    stop_elsewhere();
    needs_.drafts().drive_relays();
    drive_opening();
    return;
  }

  m.awaiting_peers = false;
  // Entering the mesh.
  if (!m.in_mesh) {
    m.in_mesh = true;
    m.clock_mark = roles::ClockMark{now, wall};
    if (!was_ticked) {
      // The first roster read: every account is decided afresh, and what
      // followers handed here goes back to them.
      for (const auto& account : watched) {
        m.sides.insert_or_assign(account, roles::Side::make(roles::LeadState::Unknown{}, now, wall));
        give_back(account);
      }
    } else {
      // Other servers are back after this one was alone: unless a join has
      // just begun, what this server reaches and signs in to stays here,
      // under the next term.
      m.rejoined = m.joining && now - *m.joining < roles::kRejoinWindow;
      if (m.rejoined) m.settle_from = now;
      for (const auto& account : watched) {
        m.sides.insert_or_assign(account, roles::Side::make(roles::LeadState::Unknown{}, now, wall));
        if (m.rejoined) continue;
        if (signed_in(account) && m.reachable.contains(account)) {
          auto led = store.repl().led(account);
          const std::uint64_t term = led && *led ? (*led)->term + 1 : 1;
          take(account, term, true);
        } else {
          stop_fetching(account);
        }
      }
    }
  }

  look_at_clock(now, wall);
  const auto path = needs_.connectivity().network();

  if (!m.monitor_started) m.monitor_started = needs_.connectivity().say("power");

  // Reachability probes of the providers this server could lead.
  if (!m.leaving && !tick::offline(path))
    for (const auto& account : watched) {
      if (m.reachable.contains(account) || fetches(account) || !signed_in(account)) continue;
      start_reach(account);
    }

  const auto heard = [&] {
    const auto& told = link_.told();
    return told ? told->heard() : std::map<mesh::Told::HeardKey, mesh::Heard>{};
  }();

  // Accounts another server leads are watched here too.
  {
    std::set<std::string, std::less<>> led_elsewhere;
    std::set<std::string, std::less<>> other_ids;
    for (const auto& peer : others) other_ids.insert(peer.id);
    const auto note = [&](const mesh::Claim& c) {
      if (c.role == orvel_api::mesh::Role::Lead && !c.account.empty() && other_ids.contains(c.server))
        led_elsewhere.insert(c.account);
    };
    for (const auto& peer : others)
      for (const auto& c : peer.claims) note(c);
    for (const auto& [key, h] : heard) note(h.claim);
    for (const auto& account : led_elsewhere)
      if (!needs_.sync_runs().watches.contains(account)) needs_.accounts().track(account);
  }
  const auto accounts = tick::watched(needs_.sync_runs());

  // One side per watched account.
  for (auto it = m.sides.begin(); it != m.sides.end();)
    it = needs_.sync_runs().watches.contains(it->first) ? std::next(it) : m.sides.erase(it);
  for (const auto& account : accounts)
    if (!m.sides.contains(account)) m.sides.emplace(account, roles::Side::make(roles::LeadState::Unknown{}, now, wall));

  if (m.leaving) {
    m.due = now + seconds(1);
    stop_elsewhere();
    feed_held();
    tell(others, heard);
    return;
  }

  const bool settling = now - m.settle_from < roles::kPeersWait && tick::someone_unheard(m, others, heard, now);

  for (const auto& account : accounts) decide_account(account, others, heard, settling, now, wall);
  if (!settling) m.rejoined = false;

  // Each reachable peer is asked once per wake who leads each account.
  for (const auto& peer : others) {
    if (!peer.reachable) continue;
    for (const auto& account : accounts) start_probe(peer.id, account);
  }

  return_stale(others, heard);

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
      for (const auto& account : accounts) {
        needs_.cancel_spec(account);
        needs_.cancel_repair(account);
      }
    }
  }

  // Followed accounts ask their leads for what is new, and hand them writes.
  drive_follow();
  for (const auto& account : accounts) hand(account);
  needs_.drafts().drive_relays();
  drive_opening();
  stop_elsewhere();

  const bool open = std::ranges::any_of(
      m.sides, [](const auto& e) { return std::holds_alternative<roles::LeadState::Unknown>(e.second.lead.v); });
  m.due = now + (settling || open ? seconds(1) : seconds(5));
  feed_held();
  tell(others, heard);
}

void MeshMember::decide_account(const std::string& account, const std::vector<mesh::PeerSeen>& others,
                                const std::map<mesh::Told::HeardKey, mesh::Heard>& heard, bool settling,
                                Instant now, std::int64_t wall) {
  roles::Mesh& m = link_.roles;
  auto& store = owner_.store();
  const auto& peers = link_.peers();

  // Higher terms first: the highest one that may be admitted raises the cap.
  for (const auto& higher : admit_terms(account, others, heard))
    if (raise(account, higher.server, higher.term, higher.signed_in)) break;

  const auto preferred = peers->preferred(account);
  const bool here_signed_in = signed_in(account);
  std::optional<orvel_store::repl::Led> led;
  if (auto r = store.repl().led(account); r) led = *r;

  const auto others_here = this->others(account, others, heard);
  auto found = m.sides.find(account);
  if (found == m.sides.end()) return;
  roles::Side* side = &found->second;
  // The others holding a live lead claim, for the side's record of when
  // each was last heard leading.
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> live;
  for (const auto& other : others_here)
    if (other.claim && other.claim->role == orvel_api::mesh::Role::Lead && !other.claim->release &&
        other.quiet < roles::kLiveLead)
      live.emplace_back(other.server, other.quiet);

  roles::Here here;
  if (const auto* leading = std::get_if<roles::LeadState::Leading>(&side->lead.v)) here.lead_term = leading->term;
  here.up = now - m.settle_from;
  here.me = m.me;
  here.led = led;
  if (side->position) here.position = std::pair(side->position->server, side->position->seq);
  here.signed_in = here_signed_in;
  here.reachable = m.reachable.contains(account);
  here.fed = fed(account, led, others_here);
  here.restored = m.restored;
  here.online = !tick::offline(m.net_seen);
  here.settling = settling;
  here.portable = m.portable;
  const roles::Decision decision = roles::decide(here, others_here, preferred);

  // take, give_back and the others below may reshape the sides.
  found = m.sides.find(account);
  if (found == m.sides.end()) return;
  side = &found->second;
  for (const auto& [server, quiet] : live) {
    if (now.time_since_epoch() < quiet) continue;
    side->lead_heard.insert_or_assign(
        server, std::pair(now - quiet, wall - std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()));
  }

  const roles::LeadState prev = side->lead;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, roles::Decision::Lead>) {
          if (const auto* leading = std::get_if<roles::LeadState::Leading>(&prev.v)) {
            if (leading->term == d.term) return;
            give_back(account);
            if (auto r = store.repl().set_led(account, orvel_store::repl::Led{d.term, m.me}); !r) {
              log::note("store: set_led failed", r.error());
              return;
            }
            if (auto it = m.sides.find(account); it != m.sides.end())
              it->second.lead = roles::LeadState::Leading{d.term};
            return;
          }
          take(account, d.term, false);
        } else if constexpr (std::is_same_v<D, roles::Decision::Follow>) {
          if (const auto* known = std::get_if<roles::LeadState::Known>(&prev.v); known && known->server == d.server) {
            if (known->term >= d.term) return;
            side->lead = roles::LeadState::Known{d.server, d.term};
            if (auto r = store.repl().set_led(account, orvel_store::repl::Led{d.term, d.server}); !r)
              log::note("store: set_led failed", r.error());
            return;
          }
          follow_new(account, d.server, d.term, std::holds_alternative<roles::LeadState::Leading>(prev.v), now, wall);
        } else {
          if (std::holds_alternative<roles::LeadState::Unknown>(prev.v)) return;
          if (std::holds_alternative<roles::LeadState::Leading>(prev.v)) give_back(account);
          stop_following(account);
          if (auto it = m.sides.find(account); it != m.sides.end()) {
            it->second.lead = roles::LeadState::Unknown{};
            it->second.caught_up = false;
          }
          stop_fetching(account);
        }
      },
      decision.v);
}

void MeshMember::follow_new(const std::string& account, const std::string& lead, std::uint64_t term, bool was_leading,
                            Instant now, std::int64_t wall) {
  roles::Mesh& m = link_.roles;
  auto& store = owner_.store();
  if (was_leading) give_back(account);
  stop_following(account);
  auto led = store.repl().led(account);
  if (!(led && *led && (*led)->term > term))
    if (auto r = store.repl().set_led(account, orvel_store::repl::Led{term, lead}); !r)
      log::note("store: set_led failed", r.error());
  std::optional<orvel_store::repl::Position> position;
  if (auto r = store.repl().position(account); r) position = std::move(*r);
  // A copy taken from another lead cannot go on with this lead's pages,
  // which are numbered by its own change log: a new copy starts from the
  // beginning of its feed, over the rows held.
  if (position && position->server != lead) {
    if (auto r = store.repl().forget_position(account); r)
      position.reset();
    else
      log::note("store: forget_position failed", r.error());
  }
  log::note("mesh", account + ": fetched by " + lead + " (term " + std::to_string(term) + ")");
  const bool own_copy = has_own_copy(account);
  auto found = m.sides.find(account);
  if (found != m.sides.end()) {
    roles::Side& side = found->second;
    side.copied = own_copy || (position && !position->seed);
    side.caught_up_ms = position ? position->at_ms : wall;
    side.position = std::move(position);
    side.current = false;
    side.lead = roles::LeadState::Known{lead, term};
    side.caught_up = false;
    side.next_ask = now;
    side.hand_at = now;
    side.unhand_first = true;
    side.fails = 0;
  }
  stop_fetching(account);
  m.due = now;
}

bool MeshMember::has_own_copy(const std::string& account) {
  auto& store = owner_.store();
  if (auto progress = store.intake().progress(account, "gmail-history-v1"); progress && progress->checkpoint)
    return true;
  auto inventory = store.account_book().imap_inventory(account, true);
  if (!inventory) return false;
  return inventory->folders > 0 && inventory->finished == inventory->folders;
}

void MeshMember::alone(bool was_ticked, Instant now, std::int64_t wall) {
  roles::Mesh& m = link_.roles;
  auto& store = owner_.store();
  const auto watched = tick::watched(needs_.sync_runs());
  // At start-up, with lead records from an earlier mesh, the other servers
  // get a moment to show up before this one acts alone.
  if (!was_ticked && !m.in_mesh && now - m.started < roles::kPeersWait) {
    const bool any_led = std::ranges::any_of(watched, [&](const std::string& account) {
      auto led = store.repl().led(account);
      return led && *led;
    });
    if (any_led) {
      m.awaiting_peers = true;
      m.ticked = false;
      m.due = m.started + roles::kPeersWait;
      return;
    }
  }
  m.awaiting_peers = false;
  if (was_ticked && !m.in_mesh) return;
  for (const auto& account : watched) {
    std::optional<std::uint64_t> led_elsewhere;
    if (auto led = store.repl().led(account); led && *led && (*led)->server != m.me) led_elsewhere = (*led)->term;
    auto google = needs_.accounts().google_config(account);
    const bool here = (google && *google) || needs_.accounts().config(account).has_value();
    if (!here) {
      stop_following(account);
      m.sides.insert_or_assign(account, roles::Side::make(roles::LeadState::Unknown{}, now, wall));
      continue;
    }
    if (led_elsewhere) take(account, *led_elsewhere + 1, false);
    std::vector<std::uint64_t> asked;
    if (auto side = m.sides.extract(account)) asked = std::move(side.mapped().asked);
    answer_asked(account, asked);
  }
  m.in_mesh = false;
  m.looked.reset();
  m.last_view.reset();
  m.lone_since.reset();
  m.lone_level->store(0);
  for (auto& held : std::exchange(m.held, {})) held.reply.send(orvel_core::Err(Fault(Fault::Stale{})));
  if (const auto& told = link_.told()) {
    told->set_claims({});
    told->set_view({});
  }
}

}  // namespace orvel_engine::worker
