// Following an account's lead: the follower asks the lead for the next page
// of the account's change log once per roles tick, applies what comes back,
// answers the sync requests that waited for the copy, and backs off after
// failures. Only the lead's call runs as a task; everything else is on the
// owner thread.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mesh/follow.hpp"
#include "orvel_engine/worker/mesh/member.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/accounts/google_accounts.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/repl/replication.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace following {

// The lead holds a request this long when it has nothing new, and the whole
// call may take this long before it counts as unreachable.
inline constexpr std::chrono::seconds kLeadWait{25};
inline constexpr std::chrono::seconds kPageBound{35};

asio::awaitable<Done> ask_page(std::shared_ptr<mesh::Peers> peers, std::string lead, std::string account,
                               std::uint64_t after, std::optional<std::string> resume, std::uint64_t ticket) {
  auto call = peers->changes(lead, account, after, std::move(resume), kLeadWait);
  auto answered = co_await follow::within(std::move(call), kPageBound);
  roles::Came::Page page{std::move(account), std::move(lead), std::move(answered), ticket, after};
  co_return Done(Done::Mesh{roles::Came(std::move(page))});
}

// The answer to a sync request once the copy keeps up with its lead.
Answer caught_up() {
  orvel_api::answer::Delta delta;
  delta.complete = true;
  return Answer(Answer::Synced{delta});
}

// Backing off from a lead that has not read its own account to the
// provider's head: 50 ms doubling to 800 ms.
void not_ready(roles::Side& side, Instant now) {
  side.next_ask = now + std::chrono::milliseconds(50) * (1u << std::min<std::uint32_t>(side.unready, 4));
  if (side.unready != UINT32_MAX) ++side.unready;
}

}  // namespace following

void MeshMember::drive_follow() {
  roles::Mesh& m = link_.roles;
  const auto& peers = link_.peers();
  auto* rt = orvel_core::task::Runtime::current();
  const Instant now = std::chrono::steady_clock::now();
  std::vector<std::string> watched;
  for (const auto& [account, watch] : needs_.sync_runs().watches) watched.push_back(account);
  for (const auto& account : watched) {
    if (!peers || !rt) continue;
    const std::uint64_t ticket = ++m.tickets;
    auto found = m.sides.find(account);
    if (found == m.sides.end()) continue;
    roles::Side& side = found->second;
    const auto* known = std::get_if<roles::LeadState::Known>(&side.lead.v);
    if (!known || side.asking || now < side.next_ask) continue;
    // A copy of another lead, or none, starts from the beginning of this
    // lead's feed.
    std::uint64_t after = 0;
    std::optional<std::string> resume;
    if (side.position && side.position->server == known->server) {
      after = side.position->seq;
      resume = side.position->seed;
    }
    auto handle = owner_.jobs().spawn(
        rt->executor(), following::ask_page(peers, known->server, account, after, std::move(resume), ticket));
    side.asking = roles::Asking{now, ticket, std::move(handle)};
  }
}

void MeshMember::page_came(roles::Came::Page came) {
  roles::Mesh& m = link_.roles;
  auto found = m.sides.find(came.account);
  if (found == m.sides.end()) return;
  roles::Side& side = found->second;
  // Only the answer to the request still in flight counts, and only while
  // the same server leads.
  if (!side.asking || side.asking->ticket != came.ticket) return;
  side.asking.reset();
  const auto* known = std::get_if<roles::LeadState::Known>(&side.lead.v);
  if (!known || known->server != came.lead) return;
  if (!came.result) {
    // A server that names another lead is news for the election.
    if (const auto* not_lead = std::get_if<mesh::PeerError::NotLead>(&came.result.error().v))
      said_to_lead(came.account,
                   not_lead->lead.empty() ? std::nullopt : std::optional<std::string>(not_lead->lead),
                   not_lead->term);
    feed_failed(came.account, came.lead, follow::peer_fault(came.result.error()));
    return;
  }
  if (auto applied = apply_page(came.account, came.lead, known->term, std::move(*came.result), came.after);
      !applied)
    feed_failed(came.account, came.lead, std::move(applied).error());
}

Result<void, Fault> MeshMember::apply_page(const std::string& account, const std::string& lead, std::uint64_t term,
                                           orvel_store::repl::Page page, std::uint64_t after) {
  roles::Mesh& m = link_.roles;
  auto& store = owner_.store();
  const Instant now = std::chrono::steady_clock::now();
  if (page.after != after || page.term < term) return Err(Fault(Fault::Stale{}));
  const auto side_of = [&]() -> roles::Side* {
    auto found = m.sides.find(account);
    return found == m.sides.end() ? nullptr : &found->second;
  };
  if (!page.caught_up) {
    // The lead has not read its own account to the provider's head yet.
    if (auto* side = side_of()) following::not_ready(*side, now);
    return {};
  }
  // The first page of a new copy must name the same mailbox as the account
  // of that id here, if there is one.
  if (after == 0 && !page.resume && !page.items.empty()) {
    ORVEL_TRY_ASSIGN(const bool same, same_mailbox(account, page));
    if (!same) {
      log::note("mesh", account + ": " + lead + " has another mailbox by this name");
      if (auto* side = side_of()) {
        side->other_mailbox.insert(lead);
        side->lead = roles::LeadState::Unknown{};
        following::not_ready(*side, now);
      }
      return {};
    }
  }
  const bool nothing_new = follow::empty_page(page);  // its `after` is the one asked
  const std::uint64_t head = page.head;
  const std::uint64_t to = page.to;
  const bool seeding = page.seed.has_value();
  const auto* side_now = side_of();
  const bool known_here = side_now && side_now->position && side_now->position->server == lead &&
                          side_now->position->term == page.term;
  if (!(nothing_new && known_here)) {
    auto applied = store.repl().apply(account, link_.roles.me, lead, std::move(page));
    if (!applied) return Err(orvel_store::to_fault(applied.error()));
    std::vector<orvel_api::list::Key> keys;
    for (auto& id : applied->conversations) {
      orvel_api::list::Key key(account, std::move(id));
      if (std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
    }
    if (applied->catalog) note_mailbox(account);
    const bool whole = applied->catalog && keys.empty();
    ORVEL_TRY(owner_.changed({account}, std::move(keys),
                             Changed{.directory = applied->catalog || applied->sends,
                                     .list = true,
                                     .reader = true,
                                     .whole_account = whole}));
  }
  auto position = store.repl().position(account);
  if (!position) return Err(orvel_store::to_fault(position.error()));
  roles::Side* side = side_of();
  if (!side) return {};
  side->position = std::move(*position);
  side->unready = 0;
  side->fails = 0;
  side->next_ask = now;
  if (side->heard_head && side->heard_head->first == lead)
    side->heard_head->second = std::max(side->heard_head->second, head);
  else
    side->heard_head = std::pair(lead, head);
  if (!seeding && to >= head) {
    side->copied = true;
    side->current = true;
    side->caught_up_ms = orvel_core::time::now_ms();
    for (const std::uint64_t id : std::exchange(side->asked, {})) owner_.reply(id, Outcome(following::caught_up()));
  }
  // Parts this page brought may finish conversations being opened.
  drive_opening();
  return {};
}

Result<bool, Fault> MeshMember::same_mailbox(const std::string& account, const orvel_store::repl::Page& page) {
  const orvel_store::repl::Catalog* theirs = nullptr;
  for (const auto& item : page.items)
    if (const auto* c = std::get_if<orvel_store::repl::Item::Catalog>(&item.v)) {
      theirs = &c->value;
      break;
    }
  if (!theirs) return false;
  auto& store = owner_.store();
  auto catalog = store.read_model().catalog();
  if (!catalog) return Err(orvel_store::to_fault(catalog.error()));
  const auto here = std::ranges::find(catalog->accounts, account, &orvel_api::mail::AccountInfo::id);
  if (here == catalog->accounts.end()) return true;
  if (here->kind != theirs->kind) return false;
  auto address = store.reader_reads().own_address(account);
  if (!address) return Err(orvel_store::to_fault(address.error()));
  if (!*address || !theirs->endpoint) return true;
  if (theirs->kind == "google") return orvel_store::google::same_google_address(**address, *theirs->endpoint);
  return orvel_text::ascii_iequals(**address, *theirs->endpoint);
}

void MeshMember::feed_failed(const std::string& account, const std::string& lead, Fault fault) {
  roles::Mesh& m = link_.roles;
  auto found = m.sides.find(account);
  if (found == m.sides.end()) return;
  roles::Side& side = found->second;
  if (side.fails != UINT32_MAX) ++side.fails;
  side.next_ask = std::chrono::steady_clock::now() + std::chrono::seconds(1u << std::min<std::uint32_t>(side.fails, 4));
  if (side.fails == 3)
    log::note("mesh", account + ": " + lead + "'s feed isn't had: " + orvel_core::json::debug_text(fault));
  for (const std::uint64_t id : std::exchange(side.asked, {})) owner_.reply(id, Outcome(Err(fault)));
}

Result<void, Fault> MeshMember::follow(const std::string& account, std::optional<std::uint64_t> asked) {
  // The lead reports the account's news; this server looks again later.
  auto& runs = needs_.sync_runs();
  if (auto w = runs.watches.find(account); w != runs.watches.end())
    w->second.next_sync = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A write that may or may not have reached the provider is settled here,
  // where the sign-in is, before anything is handed on.
  if (signed_in(account) && !runs.sync_tasks.contains(account)) {
    auto writes = owner_.store().write_back();
    std::int64_t after = 0;
    for (;;) {
      auto next = writes.next_write(account, after);
      if (!next) return Err(orvel_store::to_fault(next.error()));
      if (!*next) break;
      if ((*next)->state == "uncertain") {
        ORVEL_TRY(needs_.start_write(std::move(**next)));
        break;
      }
      after = (*next)->id;
    }
  }
  // Queued writes go to the lead.
  hand(account);
  roles::Mesh& m = link_.roles;
  auto found = m.sides.find(account);
  if (!asked) return {};
  if (found == m.sides.end()) return Err(Fault(Fault::Offline{}));
  roles::Side& side = found->second;
  // A copy that keeps up with its lead answers at once.
  if (std::holds_alternative<roles::LeadState::Known>(side.lead.v) && side.asking && side.current &&
      side.fails == 0) {
    owner_.reply(*asked, Outcome(following::caught_up()));
    return {};
  }
  side.asked.push_back(*asked);
  return {};
}

}  // namespace orvel_engine::worker
