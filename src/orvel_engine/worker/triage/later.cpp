// The later tick: one timed pass that releases scheduled sends that are due,
// drops snoozes another client already ended, brings due snoozes back,
// returns unanswered follow-ups and puts away new mail of muted
// conversations and blocked senders; and when the owner must next run it.
// Owner thread.

#include <set>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/followup.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/triage.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault later_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

}  // namespace

bool Triager::later_held() const {
  // While the start-up waits for the other servers, or they were seen early
  // and the roles still settle, one of them may be the one to send and
  // return things.
  return needs_.mesh_link().joined() && needs_.mesh_link().roles.holding_back(std::chrono::steady_clock::now());
}

Result<std::uint64_t, Fault> Triager::later_tick() {
  if (later_held()) return std::uint64_t{0};
  const std::int64_t now = orvel_core::time::now_ms();
  std::uint64_t count = 0;

  auto due = owner_.store().outbox().scheduled_due(now);
  if (!due) return Err(later_fault(due.error()));
  std::set<std::string, std::less<>> wake;
  for (const std::int64_t id : *due) {
    auto released = owner_.store().outbox().release_scheduled(id, now);
    if (!released) return Err(later_fault(released.error()));
    // Cancelled or moved since it was read.
    if (!*released) continue;
    auto o = owner_.store().outbox().outgoing(id);
    if (!o) return Err(later_fault(o.error()));
    wake.insert(o->account);
    ++count;
  }
  for (const auto& account : wake) ORVEL_TRY(needs_.schedule_mail(account));

  auto ended = owner_.store().triage().snoozes_ended_elsewhere();
  if (!ended) return Err(later_fault(ended.error()));
  for (const auto& [account, conversation] : *ended)
    log::note_text("snooze ended elsewhere", account + " " + conversation);

  auto snoozes = owner_.store().triage().snoozes(std::nullopt);
  if (!snoozes) return Err(later_fault(snoozes.error()));
  for (const auto& snooze : *snoozes) {
    if (snooze.until_ms > now) continue;
    // An account that may not write now keeps its snooze away for a later tick.
    if (!needs_.require_mail_writes(snooze.a)) continue;
    ORVEL_TRY(return_snoozed(snooze, true));
    ++count;
  }

  auto followed = followup_tick(now);
  if (!followed) return Err(std::move(followed).error());
  count += *followed;
  auto quieted = quiet_tick(now);
  if (!quieted) return Err(std::move(quieted).error());
  count += *quieted;

  if (count > 0) ORVEL_TRY(owner_.changed({}, {}, Changed{.directory = true, .list = true, .reader = true}));
  return count;
}

std::optional<std::int64_t> Triager::next_later() {
  std::optional<std::int64_t> next;
  // A failed read only drops its own candidate.
  const auto consider = [&](std::int64_t t) {
    if (!next || t < *next) next = t;
  };
  const auto keep = [&](const orvel_store::Result<std::optional<std::int64_t>>& t) {
    if (t && *t) consider(**t);
  };
  keep(owner_.store().triage().next_snooze());
  keep(owner_.store().outbox().next_scheduled());
  // A follow-up still waiting after the last look (no rights, no inbox) is
  // looked at again a minute later, or when another one falls due first.
  if (auto t = owner_.store().triage().next_followup(); t && *t) {
    const std::int64_t looked = followup::LOOKED.load();
    if (**t > looked) {
      consider(**t);
    } else {
      std::int64_t again = looked + followup::kLookAgainMs;
      if (auto after = owner_.store().triage().next_followup_after(looked); after && *after && **after < again)
        again = **after;
      consider(again);
    }
  }
  // New mail waits to be judged against the mutes and blocks: at once.
  if (auto pending = owner_.store().triage().quiet_pending(); pending && *pending) consider(orvel_core::time::now_ms());
  return next;
}

}  // namespace orvel_engine::worker
