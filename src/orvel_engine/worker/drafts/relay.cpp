// Relaying held sends to the computer that leads their account. A relay call
// runs as a peer task; its answer comes back through the mesh's `came` and is
// applied here. A refusal is final only when no earlier attempt was left
// without an answer: the lead may already hold (and deliver) a message it
// never answered for, so such a send becomes unconfirmed, never rejected.

#include "orvel_engine/worker/drafts/relay.hpp"

#include <algorithm>
#include <limits>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/mesh/follow.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/mesh/roles.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/sending/deliveries.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/mesh_records.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;

namespace relay {

bool sends_wait(const roles::Mesh& roles, Instant now) { return roles.holding_back(now); }

std::chrono::seconds pause_after(std::uint32_t tries) {
  return std::chrono::seconds(std::int64_t{1} << std::min<std::uint32_t>(tries, 5));
}

namespace {

asio::awaitable<Done> relay_call(std::shared_ptr<mesh::Peers> peers, std::string lead,
                                 orvel_store::repl::RelayedSend send, std::int64_t id) {
  auto call = peers->relay(std::move(lead), std::move(send));
  auto answered = co_await follow::within(std::move(call), kRelayLimit);
  roles::Came::Relay came{id, std::move(answered)};
  co_return Done(Done::Mesh{roles::Came(std::move(came))});
}

// How a failed relay call reads in the log.
std::string described(const mesh::PeerError& e) {
  if (const auto* not_lead = std::get_if<mesh::PeerError::NotLead>(&e.v))
    return "NotLead { lead: " + not_lead->lead + ", term: " + std::to_string(not_lead->term) + " }";
  return std::visit([](const auto& kind) { return std::string(kind.tag); }, e.v);
}

}  // namespace

}  // namespace relay

std::optional<std::string> Drafts::relays(const std::optional<std::string>& lead) {
  const auto& peers = needs_.mesh_link().peers();
  if (!lead || !peers) return std::nullopt;
  for (const auto& seen : peers->roster())
    if (seen.id == *lead && seen.reachable) return lead;
  return std::nullopt;
}

void Drafts::drive_relays() {
  const auto& peers = needs_.mesh_link().peers();
  if (!peers) return;
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = drafting.relays.begin(); it != drafting.relays.end();) {
    relay::Relay& r = it->second;
    if (r.in_flight || now < r.due) {
      ++it;
      continue;
    }
    auto p = owner_.store().outbox().payload(it->first);
    if (!p) {
      // Left claimed; this computer no longer relays it.
      log::note("store: payload failed", p.error());
      it = drafting.relays.erase(it);
      continue;
    }
    r.in_flight = true;
    orvel_store::repl::RelayedSend send;
    send.mid = p->outgoing.mid;
    send.account = p->outgoing.account;
    send.raw = orvel_api::bytes::Bytes(std::vector<std::uint8_t>(p->raw.begin(), p->raw.end()));
    send.envelope = std::move(p->envelope);
    send.from = std::move(p->sender);
    send.name = std::move(p->name);
    send.draft = std::move(p->draft);
    ++needs_.mesh_link().roles.tickets;
    owner_.jobs().spawn(rt->executor(), relay::relay_call(peers, r.lead, std::move(send), it->first));
    ++it;
  }
}

void Drafts::relay_came(roles::Came::Relay& came) {
  const std::int64_t id = came.submission;
  auto it = drafting.relays.find(id);
  if (it == drafting.relays.end()) return;
  it->second.in_flight = false;
  const std::string account = it->second.account;
  const std::string lead = it->second.lead;
  const bool unanswered = it->second.unanswered;

  // Canceled, withdrawn or finished meanwhile: nothing more to do for it. A
  // submission that cannot be read counts as still claimed.
  if (auto o = owner_.store().outbox().outgoing(id); o && o->state != "submitting") {
    drafting.relays.erase(it);
    return;
  }
  const auto settled = [](const Result<void, orvel_store::Error>& r) {
    if (!r) log::note("a relayed message", r.error());
  };
  const auto maybe_sent = [&](const mesh::PeerError& e) {
    drafting.relays.erase(id);
    log::note_text("mesh", "a message relayed to " + lead + " may have been sent (" + relay::described(e) +
                               " after no answer): unconfirmed");
    settled(owner_.store().outbox().send_state(id, "unconfirmed"));
  };
  if (came.result) {
    drafting.relays.erase(it);
    settled(orvel_store::mark_relayed(owner_.store(), id, lead));
  } else {
    const mesh::PeerError& e = came.result.error();
    const auto& v = e.v;
    if (std::holds_alternative<mesh::PeerError::Unreachable>(v)) {
      relay::Relay& r = it->second;
      r.unanswered = true;
      if (r.tries < std::numeric_limits<std::uint32_t>::max()) ++r.tries;
      r.due = std::chrono::steady_clock::now() + relay::pause_after(r.tries);
    } else if (std::holds_alternative<mesh::PeerError::Invalid>(v) ||
               std::holds_alternative<mesh::PeerError::Refused>(v)) {
      if (unanswered) {
        maybe_sent(e);
      } else {
        drafting.relays.erase(it);
        settled(owner_.store().outbox().reject_submission(
            id, orvel_source::SendFailure(orvel_source::SendFailure::SenderNotAllowed{})));
      }
    } else if (unanswered) {
      maybe_sent(e);
    } else {
      // Another server leads now, or the lead is behind: held again, due
      // now, for the next delivery turn to relay to whoever leads then.
      drafting.relays.erase(it);
      settled(owner_.store().owner_upkeep().requeue_send(id, orvel_core::time::now_ms()));
    }
  }
  if (!drafting.relays.contains(id)) {
    if (auto watch = needs_.sync_runs().watches.find(account); watch != needs_.sync_runs().watches.end()) {
      watch->second.next_sync = std::chrono::steady_clock::now();
      needs_.accounts().publish_account(account);
    }
  }
  if (auto c = owner_.changed({account}, {}, Changed{.directory = true, .list = true}); !c)
    log::note("change not announced", c.error());
}

}  // namespace orvel_engine::worker
