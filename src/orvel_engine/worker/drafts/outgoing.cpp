// Why an outgoing message still waits: from its own state and due time,
// whether the computer is offline, and the trouble of its account.

#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"

namespace orvel_engine::worker {

namespace {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::Trouble;
using orvel_api::accounts::TroubleKind;
using orvel_api::mail::Waiting;
using orvel_domain::statics::Kept;

Kept reason_of(TroubleKind kind) {
  switch (kind) {
    case TroubleKind::Offline:
      return "offline";
    case TroubleKind::SignIn:
      return "signIn";
    case TroubleKind::Certificate:
    case TroubleKind::ServerRefusing:
      return "serverRefusing";
    case TroubleKind::RateLimited:
      return "rateLimited";
    case TroubleKind::Unavailable:
      return "unavailable";
    case TroubleKind::Storage:
      return "storage";
    case TroubleKind::Other:
      break;
  }
  return "other";
}

std::optional<Waiting> waiting_for(const orvel_api::mail::Outgoing& o, const std::optional<Trouble>& trouble,
                                   std::int64_t now_ms, NetworkPath network, bool background) {
  const bool held = o.state == "held";
  const bool checking = o.state == "uncertain" || o.state == "unconfirmed";
  if (held && o.due_ms > now_ms) return Waiting{"held", o.due_ms};
  if (o.state == "scheduled") return Waiting{"scheduled", o.due_ms};
  // Only a hold that has ended and a delivery whose outcome is being checked
  // wait on the network and the account; every other state waits on nothing.
  if (!held && !checking) return std::nullopt;
  if (network == NetworkPath::Offline) return Waiting{"offline", std::nullopt};
  if (trouble) return Waiting{reason_of(trouble->kind), trouble->next_attempt_ms};
  if (checking) return Waiting{"checking", std::nullopt};
  // Past its hold with nothing in the way: a background engine sends it by
  // itself, a one-shot engine leaves it to the person.
  if (background) return Waiting{"held", now_ms};
  return Waiting{"manual", std::nullopt};
}

}  // namespace

orvel_api::mail::Outgoing Drafts::explain(orvel_api::mail::Outgoing outgoing, const std::optional<Trouble>& trouble,
                                          std::int64_t now_ms, NetworkPath network, bool background,
                                          std::optional<outfiles::Sending> sending) {
  if (outgoing.state == "submitting") {
    outgoing.progress.reset();
    if (sending && sending->total != 0) outgoing.progress.emplace(sending->sent, sending->total);
  }
  outgoing.waiting = waiting_for(outgoing, trouble, now_ms, network, background);
  return outgoing;
}

orvel_api::mail::Outgoing Drafts::explained(orvel_api::mail::Outgoing outgoing) {
  std::optional<Trouble> trouble;
  {
    auto troubles = owner_.read().troubles.read();
    if (auto it = troubles->find(outgoing.account); it != troubles->end()) trouble = it->second;
  }
  const std::int64_t now = orvel_core::time::now_ms();
  std::optional<outfiles::Sending> running;
  if (outgoing.state == "submitting") {
    auto entries = drafting.sending()->lock();
    if (auto it = entries->find(outgoing.id); it != entries->end()) running = it->second;
  }
  return explain(std::move(outgoing), trouble, now, needs_.connectivity().network(), owner_.settings().background,
                 running);
}

}  // namespace orvel_engine::worker
