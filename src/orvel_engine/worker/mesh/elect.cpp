// The lead election's rule, the Other records it is given, and the claims
// whose terms are above this server's record.

#include "orvel_engine/worker/mesh/elect.hpp"

#include <algorithm>
#include <tuple>

#include "orvel_api/mesh.hpp"
#include "orvel_mesh/list/entries.hpp"

namespace orvel_engine::worker::roles {

namespace {

using std::chrono::milliseconds;

// Durations are compared in whole seconds.
std::int64_t secs(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
std::int64_t ms_of(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// (not preferred, portable, id): the rank among servers alike in readiness.
using Standing = std::tuple<bool, bool, std::string_view>;
// (not ready, standing); the smaller ranks better.
using Rank = std::tuple<bool, Standing>;

struct Ranker {
  const Here& here;
  const std::optional<std::string>& preferred;

  bool is_preferred(std::string_view id) const { return preferred && *preferred == id; }
  Standing standing(std::string_view id, bool portable) const {
    return {!is_preferred(id), here.portable ? portable : false, id};
  }
  Standing standing(const Other& o) const { return standing(o.server, o.portable); }
  Standing my_standing() const { return standing(here.me, here.portable.value_or(false)); }
  Rank rank(const Other& o) const { return {!o.claim || !o.claim->ready, standing(o)}; }
  Rank my_rank(bool eligible) const { return {!eligible, my_standing()}; }
};

bool is_lead(const mesh::Claim& c) { return c.role == orvel_api::mesh::Role::Lead; }
bool live(const Other& o) { return secs(o.quiet) < kLiveLead.count(); }

}  // namespace

std::optional<std::uint64_t> term_of(const LeadState& lead) {
  return std::visit(
      [](const auto& s) -> std::optional<std::uint64_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, LeadState::Unknown>)
          return std::nullopt;
        else
          return s.term;
      },
      lead.v);
}

Decision decide(const Here& here, const std::vector<Other>& others, const std::optional<std::string>& preferred) {
  using Lead = Decision::Lead;
  using Follow = Decision::Follow;
  using Wait = Decision::Wait;
  if (!here.online) return Wait{};

  const Ranker ranker{here, preferred};
  const bool eligible = here.signed_in && here.reachable && (here.lead_term || here.fed);
  const std::uint64_t stored = here.led ? here.led->term : 0;
  const std::uint64_t top = std::max(stored, here.lead_term.value_or(0));
  std::uint64_t highest = top;
  for (const Other& o : others)
    if (o.claim) highest = std::max(highest, o.claim->term);

  // The best-ranked live lead among the others; the first of equals.
  const Other* best = nullptr;
  for (const Other& o : others) {
    if (!o.claim || !is_lead(*o.claim) || o.claim->release || !live(o)) continue;
    if (!best || ranker.rank(o) < ranker.rank(*best)) best = &o;
  }
  // Better-ranked live servers that are ready: each adds kRankStep of wait.
  std::int64_t n = 0;
  const Standing mine = ranker.my_standing();
  for (const Other& o : others)
    if (live(o) && ranker.standing(o) < mine && o.claim && o.claim->ready && !o.claim->release) ++n;
  const std::int64_t wait_s = kLiveLead.count() + kRankStep.count() * n;
  // The releasing lead with the highest term; the last of equals.
  const Other* releasing = nullptr;
  for (const Other& o : others) {
    if (!o.claim || !is_lead(*o.claim) || !o.claim->release || o.claim->term < top) continue;
    if (!releasing || o.claim->term >= releasing->claim->term) releasing = &o;
  }
  const auto follow_best = [&] { return Follow{best->server, std::max(best->claim->term, top)}; };

  if (!here.lead_term) {
    if (best) {
      // Caught up with the live lead, and better placed to lead than it.
      const bool caught_up = here.position && here.position->first == best->server && best->claim->caught_up &&
                             best->claim->seq <= here.position->second;
      bool better = false;
      if (ranker.is_preferred(here.me) != ranker.is_preferred(best->server))
        better = ranker.is_preferred(here.me);
      else
        better = here.portable == false && best->portable;
      if (eligible && (!best->claim->ready || (caught_up && better)) && !here.settling &&
          secs(here.up) >= kSettled.count())
        return Lead{highest + 1};
      return follow_best();
    }
    if (here.settling) return Wait{};
    const bool other_led = here.led && here.led->server != here.me;
    if (!eligible) {
      if (other_led) return Follow{here.led->server, stored};
      return Wait{};
    }
    if (releasing) {
      const auto& r = *releasing->claim;
      const bool holds_all = here.position && here.position->first == releasing->server && r.final_seq &&
                             here.position->second >= *r.final_seq;
      const bool take = holds_all ? secs(releasing->quiet) >= kRankStep.count() * n : secs(releasing->led_ago) >= wait_s;
      if (take) return Lead{highest + 1};
      return Follow{releasing->server, std::max(r.term, top)};
    }
    if (!other_led) {
      if (here.led && !here.restored) return Lead{highest == top ? std::max<std::uint64_t>(top, 1) : highest + 1};
      if ((n == 0 && !here.restored) || secs(here.up) >= wait_s) return Lead{highest + 1};
      return Wait{};
    }
    // The store names another lead: followed until it has been silent long
    // enough. A server missing from the others was never heard leading.
    const auto x = std::ranges::find(others, here.led->server, &Other::server);
    const bool heard_lately = x != others.end() && secs(x->led_ago) < wait_s;
    if (heard_lately || secs(here.up) < kSettled.count()) return Follow{here.led->server, stored};
    return Lead{highest + 1};
  }

  const std::uint64_t t = *here.lead_term;
  if (best && ranker.rank(*best) < ranker.my_rank(eligible)) return follow_best();
  if (!here.signed_in) return Wait{};
  if (t < highest) return Lead{highest + 1};
  for (const Other& o : others)
    if (o.claim && is_lead(*o.claim) && o.claim->term >= t) return Lead{highest + 1};
  return Lead{t};
}

namespace {

// The claim a server made for the account: the one heard from it, else the
// first in its roster entry.
const mesh::Claim* claim_of(std::string_view account, const mesh::PeerSeen& peer,
                            const std::map<mesh::Told::HeardKey, mesh::Heard>& heard, const mesh::Heard** h) {
  *h = nullptr;
  if (auto it = heard.find(mesh::Told::HeardKey{std::string(account), peer.id}); it != heard.end()) {
    *h = &it->second;
    return &it->second.claim;
  }
  for (const auto& c : peer.claims)
    if (c.account == account) return &c;
  return nullptr;
}

// Of a monotonic age and a wall-clock one, the wall clock's when it is the
// more recent sign and within kWallTrustMs of the other.
Duration trusted_age(Duration mono, std::int64_t wall_ago_ms) {
  const std::int64_t wall = std::max<std::int64_t>(wall_ago_ms, 0);
  if (wall < ms_of(mono) && ms_of(mono) <= wall_ago_ms + kWallTrustMs) return milliseconds(wall);
  return mono;
}

}  // namespace

std::vector<Other> build_others(const OthersInput& in, const std::vector<mesh::PeerSeen>& roster,
                                const std::map<mesh::Told::HeardKey, mesh::Heard>& heard) {
  std::vector<Other> out;
  const Duration since_start = in.now - in.started;
  for (const auto& peer : roster) {
    if (in.side && in.side->other_mailbox.contains(peer.id)) continue;
    Other o;
    o.server = peer.id;
    o.portable = peer.kind == orvel_mesh::list::Kind::Portable;
    const mesh::Heard* h = nullptr;
    if (const mesh::Claim* c = claim_of(in.account, peer, heard, &h); c && c->server == peer.id && c->term <= in.term_cap)
      o.claim = *c;

    // The most recent sign of life: the monotonic clocks first, the seen
    // time on the wall clock where it is later and close enough.
    std::optional<Duration> quiet;
    if (h) quiet = in.now - h->at;
    if (peer.quiet && (!quiet || *peer.quiet < *quiet)) quiet = std::chrono::duration_cast<Duration>(*peer.quiet);
    const auto seen = static_cast<std::int64_t>(peer.at_ms);
    if (quiet) {
      const std::int64_t latest = std::max(in.wall_ms - ms_of(*quiet), seen);
      const std::int64_t ago = in.wall_ms - latest;
      o.quiet = ms_of(*quiet) <= ago + kWallTrustMs ? milliseconds(std::max<std::int64_t>(ago, 0)) : *quiet;
    } else {
      const std::int64_t d = in.wall_ms - seen;
      o.quiet = ms_of(since_start) <= d + kWallTrustMs
                    ? std::min(since_start, Duration(milliseconds(std::max<std::int64_t>(d, 0))))
                    : since_start;
    }

    if (o.claim && is_lead(*o.claim) && !o.claim->release) {
      o.led_ago = o.quiet;
    } else if (const auto* at = in.side ? &in.side->lead_heard : nullptr; at && at->contains(peer.id)) {
      const auto& [instant, wall] = at->find(peer.id)->second;
      o.led_ago = trusted_age(in.now - instant, in.wall_ms - wall);
    } else {
      o.led_ago = since_start;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<HigherTerm> higher_terms(std::string_view account, const std::vector<mesh::PeerSeen>& roster,
                                     const std::map<mesh::Told::HeardKey, mesh::Heard>& heard, std::uint64_t cap) {
  std::vector<HigherTerm> out;
  for (const auto& peer : roster) {
    const mesh::Heard* h = nullptr;
    const mesh::Claim* c = claim_of(account, peer, heard, &h);
    if (c && c->server == peer.id && c->term > cap) out.push_back({peer.id, c->term, c->signed_in});
  }
  std::ranges::stable_sort(out, std::greater<>{}, &HigherTerm::term);
  return out;
}

}  // namespace orvel_engine::worker::roles
