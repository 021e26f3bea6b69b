// The role state's own questions, the mailbox keys, and the worker's
// questions of the roles: whether it fetches an account, whether the account
// is signed in here, how far a followed copy lags.

#include "orvel_engine/worker/mesh/roles.hpp"

#include <algorithm>

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_engine::worker {

namespace roles {

namespace {

// The two domains Google hands personal addresses out under; the first is
// where they deliver.
constexpr std::string_view kConsumerDomain = "gmail.com";
constexpr std::string_view kAliasDomain = "googlemail.com";

}  // namespace

bool slept(const ClockMark& mark, Instant now, std::int64_t wall_ms) {
  const auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(now - mark.at).count();
  return (wall_ms - mark.wall_ms) - mono > kSleptMs;
}

Side Side::make(LeadState lead, Instant now, std::int64_t wall_ms) {
  Side s;
  s.lead = std::move(lead);
  s.next_ask = now;
  s.hand_at = now;
  s.caught_up_ms = wall_ms;
  return s;
}

Mesh Mesh::make(Instant now, std::int64_t wall_ms) {
  Mesh m;
  m.started = now;
  m.started_ms = wall_ms;
  m.settle_from = now;
  m.clock_mark = ClockMark{now, wall_ms};
  m.due = now;
  return m;
}

const Side* Mesh::side(std::string_view account) const {
  auto it = sides.find(account);
  return it == sides.end() ? nullptr : &it->second;
}

std::optional<std::string> Mesh::lead_of(std::string_view account) const {
  const Side* s = side(account);
  if (!s) return std::nullopt;
  if (const auto* known = std::get_if<LeadState::Known>(&s->lead.v)) return known->server;
  return std::nullopt;
}

std::vector<std::string> Mesh::leading() const {
  std::vector<std::string> out;
  for (const auto& [account, s] : sides)
    if (std::holds_alternative<LeadState::Leading>(s.lead.v)) out.push_back(account);
  return out;
}

std::uint64_t Mesh::behind_ms(std::string_view account, Instant now, std::int64_t wall_ms) const {
  const Side* s = side(account);
  if (!s || !std::holds_alternative<LeadState::Known>(s->lead.v)) return 0;
  if (s->asking && s->current && s->fails == 0 && now - s->asking->started <= kAskingFresh) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(wall_ms - s->caught_up_ms, 0));
}

std::optional<Instant> Mesh::next_opening() const {
  std::optional<Instant> first;
  for (const auto& [key, opening] : openings)
    if (!first || opening.deadline < *first) first = opening.deadline;
  return first;
}

std::string canonical_address(std::string_view address) {
  std::string a = orvel_text::ascii_lower(orvel_text::trim_white_space(address));
  const auto at = a.rfind('@');
  if (at == std::string::npos) return a;
  const std::string_view domain = std::string_view(a).substr(at + 1);
  if (domain != kConsumerDomain && domain != kAliasDomain) return a;
  std::string local = a.substr(0, at);
  if (auto plus = local.find('+'); plus != std::string::npos) local.resize(plus);
  std::erase(local, '.');
  return local + "@" + std::string(kConsumerDomain);
}

std::string google_mailbox_key(std::string_view address) { return "google:" + canonical_address(address); }

std::string imap_mailbox_key(std::string_view host, std::uint16_t port, std::string_view user) {
  std::string h = orvel_text::ascii_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return "imap:" + h + ":" + std::to_string(port) + ":" + std::string(user);
}

}  // namespace roles

bool MeshMember::fetches(const std::string& account) const {
  if (!link_.joined()) return true;
  const roles::Mesh& m = link_.roles;
  if (const roles::Side* side = m.side(account)) {
    return std::holds_alternative<roles::LeadState::Leading>(side->lead.v) && !m.leaving &&
           !m.slept(std::chrono::steady_clock::now(), orvel_core::time::now_ms());
  }
  if (m.in_mesh) return false;
  return !m.awaiting_peers;
}

bool MeshMember::has_sign_in(const std::string& account) {
  auto google = needs_.accounts().google_config(account);
  if (google && *google) return true;
  return needs_.accounts().config(account).has_value();
}

bool MeshMember::signed_in(const std::string& account) {
  auto google = needs_.accounts().google_config(account);
  if (!google) return false;
  if (*google) return !(*google)->needs_auth;
  if (!needs_.accounts().config(account)) return false;
  auto needed = owner_.store().account_book().imap_signin_needed(account);
  return needed && !*needed;
}

std::vector<mesh::PeerSeen> MeshMember::roster_without(std::string_view server) const {
  std::vector<mesh::PeerSeen> out;
  if (!link_.joined()) return out;
  for (auto& seen : link_.peers()->roster())
    if (seen.id != server) out.push_back(std::move(seen));
  return out;
}

void MeshMember::note_mailbox(const std::string& account) {
  std::optional<std::string> key;
  auto google = needs_.accounts().google_config(account);
  if (google && *google) {
    key = roles::google_mailbox_key((*google)->endpoint);
  } else if (auto imap = needs_.accounts().config(account)) {
    key = roles::imap_mailbox_key(imap->host, imap->port, imap->username);
  } else if (auto catalog = owner_.store().read_model().catalog()) {
    for (const auto& entry : catalog->accounts) {
      if (entry.id != account || entry.kind != "google") continue;
      if (auto own = owner_.store().reader_reads().own_address(account); own && *own) key = roles::google_mailbox_key(**own);
      break;
    }
  }
  if (const auto& told = link_.told()) told->set_mailbox(account, std::move(key));
}

}  // namespace orvel_engine::worker
