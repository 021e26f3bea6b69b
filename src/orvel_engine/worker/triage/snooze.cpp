// Snoozing: a conversation's inbox messages are parked in the account's
// snooze mailbox until a time, and brought back to the inbox when it comes
// (or earlier, by Unsnooze). Owner thread; the moves go through the
// write-back queue.

#include <algorithm>

#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault snooze_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

constexpr Changed kSnoozeChange{.directory = true, .list = true, .reader = true};

}  // namespace

Result<std::optional<std::string>, Fault> Worker::snooze_label(const std::string& account) {
  auto catalog = store.read_model().catalog();
  if (!catalog) return Err(snooze_fault(catalog.error()));
  for (const auto& box : catalog->boxes)
    if (box.account == account && box.name == kSnoozeMailbox) return std::optional<std::string>(box.id);
  return std::optional<std::string>{};
}

Result<void, Fault> Worker::snooze(std::uint64_t id, const Key& key, std::int64_t until_ms) {
  ORVEL_TRY(space_ok());
  ORVEL_TRY(require_mail_writes(key.account));
  if (until_ms <= orvel_core::time::now_ms()) return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY_ASSIGN(auto label, snooze_label(key.account));
  auto policy = store.policy_enabled(key.account);
  if (!policy) return Err(snooze_fault(policy.error()));
  if (label) {
    bool usable = true;
    if (*policy) {
      // An IMAP account writes only into folders it may write to.
      auto rights = store.write_rights(key.account);
      if (!rights) return Err(snooze_fault(rights.error()));
      usable = std::ranges::find(rights->folders, *label) != rights->folders.end();
    }
    if (usable) {
      reply(id, snooze_now(key, until_ms, *label));
      return {};
    }
  }
  if (auto waiting = triage.pending_snoozes.find(key.account); waiting != triage.pending_snoozes.end()) {
    waiting->second.push_back({key, id, until_ms});
    return {};
  }
  if (!*policy) {
    auto google = accounts().google_config(key.account);
    if (!google) return Err(std::move(google).error());
    if (!*google) return Err(client_refusal("snoozeFolderMissing"));
  }
  ORVEL_TRY(make_snooze_mailbox(key.account, *policy, !label));
  triage.pending_snoozes[key.account].push_back({key, id, until_ms});
  return {};
}

Result<void, Fault> Worker::make_snooze_mailbox(const std::string& account, bool imap, bool missing) {
  // Making the Gmail label is a server label command answered under
  // kSnoozeLabelRequest; the IMAP folder is prepared by a connection job.
  // Both end in snooze_label_made. Neither runs in this build yet.
  (void)account;
  (void)imap;
  (void)missing;
  return Err(Fault(Fault::Invalid{}));
}

Outcome Worker::snooze_now(const Key& key, std::int64_t until_ms, const std::string& label) {
  auto targets = store.scoped_targets("@inboxes", key.account, key.id);
  if (!targets) return Err(snooze_fault(targets.error()));
  // Nothing of the conversation is in an inbox.
  if (targets->empty()) return Err(Fault(Fault::Stale{}));
  const std::int64_t now = orvel_core::time::now_ms();
  auto queued = store.queue_mail(key.account, key.id, *targets, MailAction::Move{label}, now);
  if (!queued) return Err(snooze_fault(queued.error()));
  if (auto r = store.snooze_add(key.account, key.id, until_ms, label, now); !r) return Err(snooze_fault(r.error()));
  ORVEL_TRY(schedule_mail(key.account));
  ORVEL_TRY(changed({key.account}, {key}, kSnoozeChange));
  if (*queued) return Outcome(Answer::Action{**queued});
  return Outcome(Answer::NoChange{});
}

void Worker::snooze_label_made(const std::string& account, const Outcome& made) {
  auto entry = triage.pending_snoozes.find(account);
  if (entry == triage.pending_snoozes.end()) return;
  std::vector<WaitingSnooze> waiting = std::move(entry->second);
  triage.pending_snoozes.erase(entry);
  for (auto& w : waiting) {
    if (!made) {
      reply(w.request, Outcome(Err(made.error())));
      continue;
    }
    auto label = snooze_label(account);
    if (!label || !*label) {
      reply(w.request, Outcome(Err(Fault(Fault::Stale{}))));
      continue;
    }
    reply(w.request, snooze_now(w.key, w.until_ms, **label));
  }
}

Result<void, Fault> Worker::return_snoozed(const orvel_api::mail::Snooze& snooze, bool due) {
  const std::int64_t now = orvel_core::time::now_ms();
  auto catalog = store.read_model().catalog();
  if (!catalog) return Err(snooze_fault(catalog.error()));
  const bool imap = std::ranges::any_of(
      catalog->accounts, [&](const auto& a) { return a.id == snooze.a && a.kind == "imap"; });
  std::optional<std::string> inbox;
  for (const auto& box : catalog->boxes) {
    if (box.account == snooze.a && box.role == "inbox") {
      inbox = box.id;
      break;
    }
  }
  auto targets = store.scoped_targets(snooze.label, snooze.a, snooze.conversation);
  if (!targets) return Err(snooze_fault(targets.error()));
  if (inbox && !targets->empty()) {
    std::vector<MailAction> actions;
    if (imap) {
      actions.emplace_back(MailAction::Move{*inbox});
    } else {
      actions.emplace_back(MailAction::Label{*inbox, true});
      actions.emplace_back(MailAction::Label{snooze.label, false});
    }
    if (due) actions.emplace_back(MailAction::Read{false});
    for (const auto& action : actions) {
      auto queued = store.queue_mail(snooze.a, snooze.conversation, *targets, action, now);
      if (!queued) return Err(snooze_fault(queued.error()));
    }
    ORVEL_TRY(schedule_mail(snooze.a));
  }
  if (due) {
    if (auto r = store.snooze_returned(snooze.a, snooze.conversation, now); !r) return Err(snooze_fault(r.error()));
  } else {
    if (auto r = store.snooze_cancel(snooze.a, snooze.conversation); !r) return Err(snooze_fault(r.error()));
  }
  return changed({snooze.a}, {Key{snooze.a, snooze.conversation}}, kSnoozeChange);
}

Outcome Worker::unsnooze(const Key& key) {
  auto snooze = store.snooze_of(key.account, key.id);
  if (!snooze) return Err(snooze_fault(snooze.error()));
  if (!*snooze) return Err(Fault(Fault::Stale{}));
  ORVEL_TRY(return_snoozed(**snooze, false));
  return Outcome(Answer::Configured{});
}

}  // namespace orvel_engine::worker
