// This server's own standing for each mailbox: taking the lead at a term,
// admitting a higher term heard from elsewhere, bringing the lead record in
// line when a peer says this server leads, whether a followed copy has
// applied everything its lead has, and telling the claims and the account
// views to the shared mesh state and the other servers. Owner thread.

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

using std::chrono::seconds;

namespace term_steps {

// A claim is told again within this time only when a compared field changed.
constexpr seconds kTellAgain{20};
// One admitted term per mailbox within this time.
constexpr seconds kRaiseSpacing{5};
// The log line for a term past the limit, once per (mailbox, speaker) within this time.
constexpr seconds kIgnoredSpacing{60};
// A heard server counts as behind after this long without a word.
constexpr seconds kHeardFresh{90};
// After a join, a mailbox nobody is known to lead counts as fed only this late.
constexpr seconds kJoinFeed{120};

// How far above the term cap a heard term is believable: 2^40 with no term
// on record, else 65,536 above the cap, never above 2^53.
constexpr std::uint64_t kFirstTermLimit = std::uint64_t{1} << 40;
constexpr std::uint64_t kTermStep = 65'536;
constexpr std::uint64_t kTermCeiling = std::uint64_t{1} << 53;

std::uint64_t term_limit(std::uint64_t cap) {
  if (cap == 0) return kFirstTermLimit;
  const std::uint64_t raised =
      cap > std::numeric_limits<std::uint64_t>::max() - kTermStep ? std::numeric_limits<std::uint64_t>::max()
                                                                   : cap + kTermStep;
  return std::min(raised, kTermCeiling);
}

// Whole seconds from `at` to `now` below `bound`.
bool within(Instant at, Instant now, seconds bound) {
  return std::chrono::duration_cast<seconds>(now - at) < bound;
}

// The fields whose change sends a claim again at once.
bool same_standing(const mesh::Claim& a, const mesh::Claim& b) {
  return a.term == b.term && a.role == b.role && a.signed_in == b.signed_in && a.caught_up == b.caught_up &&
         a.ready == b.ready && a.release == b.release;
}

// Whole seconds of `quiet` below `bound`.
bool quiet_below(std::chrono::nanoseconds quiet, seconds bound) {
  return std::chrono::duration_cast<seconds>(quiet) < bound;
}

std::int64_t saturated_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::max<std::int64_t>(ms, 0);
}

}  // namespace term_steps

void MeshMember::take(const std::string& account, std::uint64_t term, bool keep_read_to_end) {
  roles::Mesh& m = link_.roles;
  const bool caught_up = keep_read_to_end && m.read_to_end.contains(account);
  auto repl = owner_.store().repl();
  std::optional<orvel_store::repl::Led> previous;
  if (auto led = repl.led(account); led) previous = std::move(*led);
  if (auto r = repl.set_led(account, orvel_store::repl::Led{term, m.me}); !r) {
    log::note("store: set_led failed", r.error());
    return;
  }
  stop_following(account);
  if (previous && previous->server != m.me) {
    // The previous lead's copy carries its place in the provider's history;
    // a copy of a third server's feed says nothing about it.
    auto position = repl.position(account);
    if (position && *position && (*position)->server == previous->server) {
      if (auto r = repl.adopt_peer_checkpoints(account, orvel_core::time::now_ms()); !r)
        log::note("the lead's place in the history wasn't taken", r.error());
    }
  }
  if (auto r = repl.unhand(account, term); !r) log::note("store: unhand failed", r.error());
  if (!m.repl_on) {
    if (auto r = repl.enable(); r)
      m.repl_on = true;
    else
      log::note("store: repl_enable failed", r.error());
  }
  std::vector<std::uint64_t> asked;
  if (auto found = m.sides.find(account); found != m.sides.end()) {
    found->second.lead = roles::LeadState::Leading{term};
    found->second.caught_up = caught_up;
    asked = std::exchange(found->second.asked, {});
  }
  const Instant now = std::chrono::steady_clock::now();
  if (auto w = needs_.sync_runs().watches.find(account); w != needs_.sync_runs().watches.end()) {
    w->second.next_sync = now;
    w->second.front_flag = true;
    w->second.attempts = 0;
  }
  m.due = now;
  log::note_text("mesh", account + ": fetched here (term " + std::to_string(term) + ")");
  answer_asked(account, asked);
}

void MeshMember::answer_asked(const std::string& account, const std::vector<std::uint64_t>& asked) {
  for (const std::uint64_t id : asked)
    if (auto r = needs_.start_sync(account, id, std::nullopt); !r) owner_.reply(id, Outcome(orvel_core::Err(std::move(r).error())));
}

bool MeshMember::raise(const std::string& account, const std::string& who, std::uint64_t said, bool record) {
  roles::Mesh& m = link_.roles;
  const std::uint64_t cap = term_cap(account);
  if (said <= cap) return true;
  const Instant now = std::chrono::steady_clock::now();
  if (said <= term_steps::term_limit(cap)) {
    if (!record) return false;
    auto [entry, fresh] = m.raised.try_emplace(account, std::uint64_t{0}, now);
    if (!fresh && term_steps::within(entry->second.second, now, term_steps::kRaiseSpacing)) return false;
    entry->second = {said, now};
    return true;
  }
  const auto key = std::make_pair(account, who);
  if (auto seen = m.ignored.find(key); seen != m.ignored.end() && term_steps::within(seen->second, now, term_steps::kIgnoredSpacing))
    return false;
  log::note_text("mesh", account + ": " + who + " said term " + std::to_string(said) + ", past " + std::to_string(cap) +
                             " by more than it may: ignored");
  m.ignored.insert_or_assign(key, now);
  return false;
}

void MeshMember::said_to_lead(const std::string& account, std::optional<std::string> lead, std::uint64_t term) {
  roles::Mesh& m = link_.roles;
  auto repl = owner_.store().repl();
  auto led = repl.led(account);
  if (!led) return;
  if (!lead || *lead != m.me) return;
  if (*led && (*led)->term >= term) return;
  if (!raise(account, "the server asked", term, true)) return;
  if (auto r = repl.set_led(account, orvel_store::repl::Led{term, m.me}); !r) log::note("store: set_led failed", r.error());
  // A peer knows this server as lead at a term it never recorded: the
  // profile is older than the mesh knows it.
  is_restored();
}

bool MeshMember::fed(const std::string& account, const std::optional<orvel_store::repl::Led>& led,
                     const std::vector<roles::Other>& others) const {
  const roles::Mesh& m = link_.roles;
  const roles::Side* side = m.side(account);
  if (!side) return false;
  std::string lead;
  if (std::holds_alternative<roles::LeadState::Leading>(side->lead.v) ||
      std::holds_alternative<roles::LeadState::Released>(side->lead.v))
    return true;
  if (const auto* known = std::get_if<roles::LeadState::Known>(&side->lead.v)) {
    lead = known->server;
  } else if (led && led->server != m.me) {
    lead = led->server;
  } else {
    return !m.joining ||
           std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - *m.joining) >= term_steps::kJoinFeed;
  }
  // How far the lead says its feed goes.
  std::uint64_t head = 0;
  if (auto o = std::ranges::find(others, lead, &roles::Other::server); o != others.end() && o->claim &&
                                                                          o->claim->role == orvel_api::mesh::Role::Lead)
    head = o->claim->final_seq.value_or(o->claim->seq);
  if (side->heard_head && side->heard_head->first == lead) head = std::max(head, side->heard_head->second);
  return side->position && side->position->server == lead && !side->position->seed && side->position->seq >= head;
}

void MeshMember::tell(const std::vector<mesh::PeerSeen>& others,
                      const std::map<mesh::Told::HeardKey, mesh::Heard>& heard) {
  if (!link_.joined()) return;
  roles::Mesh& m = link_.roles;
  const Instant now = std::chrono::steady_clock::now();
  const std::int64_t wall = orvel_core::time::now_ms();
  auto repl = owner_.store().repl();

  // What each claim's account view is built from besides the claim.
  struct Claimed {
    mesh::Claim claim;
    std::optional<orvel_store::repl::Led> led;
    std::vector<roles::Other> others;
  };
  std::vector<Claimed> full;
  std::vector<std::string> accounts;
  for (const auto& [account, side] : m.sides) accounts.push_back(account);
  for (const auto& account : accounts) {
    std::optional<orvel_store::repl::Led> led;
    if (auto r = repl.led(account); r) led = std::move(*r);
    mesh::Claim c;
    c.account = account;
    c.server = m.me;
    c.signed_in = signed_in(account);
    std::vector<roles::Other> seen = this->others(account, others, heard);
    const bool is_fed = fed(account, led, seen);
    const roles::Side& side = m.sides.at(account);
    const std::uint64_t position_seq = side.position ? side.position->seq : 0;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, roles::LeadState::Unknown>) {
            c.term = led ? led->term : 0;
            c.role = orvel_api::mesh::Role::Follow;
            c.seq = position_seq;
          } else if constexpr (std::is_same_v<S, roles::LeadState::Known>) {
            c.term = s.term;
            c.role = orvel_api::mesh::Role::Follow;
            c.seq = position_seq;
          } else if constexpr (std::is_same_v<S, roles::LeadState::Leading>) {
            c.term = s.term;
            c.role = orvel_api::mesh::Role::Lead;
            c.seq = side.head;
          } else {
            c.term = s.term;
            c.role = orvel_api::mesh::Role::Lead;
            c.seq = side.head;
            c.release = true;
            c.final_seq = s.final_seq;
          }
        },
        side.lead.v);
    c.caught_up = side.caught_up;
    c.ready = c.signed_in && m.reachable.contains(account) && is_fed && !c.release;
    full.push_back(Claimed{std::move(c), std::move(led), std::move(seen)});
  }

  std::vector<mesh::Claim> to_send;
  for (auto& t : full) {
    t.claim.server = m.me;
    roles::Side& side = m.sides.at(t.claim.account);
    if (side.told && term_steps::within(side.told->second, now, term_steps::kTellAgain) &&
        term_steps::same_standing(side.told->first, t.claim))
      continue;
    // A released lead's claim leaves only with the leave.
    if (t.claim.release) continue;
    side.told = std::make_pair(t.claim, now);
    to_send.push_back(t.claim);
  }

  std::vector<orvel_api::mail::AccountInfo> catalog;
  if (auto r = owner_.store().read_model().catalog(); r) catalog = std::move(r->accounts);

  std::vector<orvel_api::mesh::AccountView> views;
  for (const auto& t : full) {
    const roles::Side* side = m.side(t.claim.account);
    if (!side) continue;
    orvel_api::mesh::AccountView v;
    v.id = t.claim.account;
    if (auto e = std::ranges::find(catalog, t.claim.account, &orvel_api::mail::AccountInfo::id); e != catalog.end())
      v.kind = e->kind;
    if (auto own = owner_.store().reader_reads().own_address(t.claim.account); own && *own) v.address = **own;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, roles::LeadState::Leading>) {
            v.lead = m.me;
          } else if constexpr (std::is_same_v<S, roles::LeadState::Known>) {
            v.lead = s.server;
          } else if constexpr (std::is_same_v<S, roles::LeadState::Unknown>) {
            if (t.led && t.led->server != m.me) v.lead = t.led->server;
          }
        },
        side->lead.v);
    v.term = t.claim.term;
    orvel_api::mesh::Standing mine;
    mine.server = m.me;
    mine.role = t.claim.role;
    mine.signed_in = t.claim.signed_in;
    mine.seq = t.claim.seq;
    mine.behind_ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>(m.behind_ms(t.claim.account, now, wall),
                                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (std::holds_alternative<roles::LeadState::Known>(side->lead.v) && !side->copied) {
      // An estimate below what is already held is stale; an unreadable
      // inventory still shows that a copy is under way.
      orvel_api::mesh::Copying copying{0, 0};
      if (auto inv = owner_.store().account_book().inventory(t.claim.account); inv) {
        copying.done = inv->messages;
        copying.of = std::max(inv->estimate.value_or(inv->messages), inv->messages);
      }
      mine.copying = copying;
    }
    v.servers.push_back(std::move(mine));
    const bool leading = std::holds_alternative<roles::LeadState::Leading>(side->lead.v);
    for (const auto& o : t.others) {
      if (!o.claim) continue;
      orvel_api::mesh::Standing s;
      s.server = o.server;
      s.role = o.claim->role;
      s.signed_in = o.claim->signed_in;
      s.seq = o.claim->seq;
      // A follower of this server is current once it has what this server has.
      const bool follower = leading && o.claim->role == orvel_api::mesh::Role::Follow;
      const bool current = !follower || o.claim->seq >= side->head;
      s.behind_ms = term_steps::quiet_below(o.quiet, term_steps::kHeardFresh) && current ? 0 : term_steps::saturated_ms(o.quiet);
      v.servers.push_back(std::move(s));
    }
    views.push_back(std::move(v));
  }

  const auto& told = link_.told();
  if (told) {
    std::vector<mesh::Claim> claims;
    claims.reserve(full.size());
    for (const auto& t : full) claims.push_back(t.claim);
    told->set_claims(std::move(claims));
    orvel_api::mesh::MeshView stored = told->view();
    if (stored.accounts != views || stored.this_ != m.me) {
      orvel_api::mesh::MeshView fresh;
      fresh.this_ = m.me;
      fresh.accounts = std::move(views);
      told->set_view(std::move(fresh));
    }
  }
  for (auto& c : to_send) link_.peers()->claim(std::move(c));
}

}  // namespace orvel_engine::worker
