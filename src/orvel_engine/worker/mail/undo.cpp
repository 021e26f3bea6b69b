// Receipts and undo of queued mail actions, on the owner thread without
// yielding. A receipt that leads a bundle is undone group by group: a group
// that cannot be undone is recorded as refused, so one account's trouble
// never keeps the other accounts' groups from being taken back.

#include <set>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_core::Err;

namespace {

constexpr std::string_view kUndoNoWrites = "the account can't change mail now";
constexpr std::string_view kUndoTurnedDown = "the undo was turned down";

Fault undo_fault(const orvel_store::Error& e) {
  return orvel_store::to_fault(e);
}

constexpr Changed kUndoChanged{.directory = true, .list = true, .reader = true};

}  // namespace

Outcome MailActions::mail_receipt(std::int64_t receipt) {
  auto jobs = owner_.store().write_back().receipt(receipt);
  if (!jobs) return Err(undo_fault(jobs.error()));
  return Outcome(Answer::MailReceipt{std::move(*jobs)});
}

Outcome MailActions::undo_mail(std::int64_t receipt) {
  auto members = owner_.store().write_back().bundled(receipt);
  if (!members) return Err(undo_fault(members.error()));
  if (members->size() <= 1) return undo_group(receipt);
  return undo_bundle(*members);
}

Outcome MailActions::undo_group(std::int64_t group) {
  // The quieting that came with the action goes first, whatever the rest
  // of the undo meets.
  quiet_undone(group);
  auto jobs = owner_.store().write_back().receipt(group);
  if (!jobs) return Err(undo_fault(jobs.error()));
  const std::string account = jobs->front().a;
  ORVEL_TRY(require_mail_writes(account));
  auto back = owner_.store().write_back().undo_mail(group, orvel_core::time::now_ms());
  if (!back) return Err(undo_fault(back.error()));
  std::set<Key> keys;
  for (const auto& job : *jobs) keys.insert(Key{job.a, job.thread});
  ORVEL_TRY(owner_.changed({account}, std::vector<Key>(keys.begin(), keys.end()), kUndoChanged));
  if (!*back) return Outcome(Answer::Undone{});
  ORVEL_TRY(needs_.schedule_mail(account));
  return Outcome(Answer::Action{**back});
}

Outcome MailActions::undo_bundle(const std::vector<std::int64_t>& groups) {
  const std::int64_t now = orvel_core::time::now_ms();
  std::vector<std::int64_t> receipts;
  std::set<std::string, std::less<>> accounts;
  std::optional<Fault> first_fault;
  auto remember = [&](Fault f) {
    if (!first_fault) first_fault = std::move(f);
  };
  for (const auto group : groups) {
    auto jobs = owner_.store().write_back().receipt(group);
    if (!jobs) return Err(undo_fault(jobs.error()));
    const std::string account = jobs->front().a;
    std::optional<std::string_view> refusal;
    bool record = false;
    if (auto rights = require_mail_writes(account); !rights) {
      remember(std::move(rights).error());
      refusal = kUndoNoWrites;
      record = true;
    } else {
      auto back = owner_.store().write_back().undo_mail(group, now);
      if (!back) {
        // The lead's refusal is the answer; a later group's is recorded.
        if (accounts.empty()) return Err(undo_fault(back.error()));
        remember(undo_fault(back.error()));
        refusal = kUndoTurnedDown;
        record = true;
      } else if (*back) {
        ORVEL_TRY(needs_.schedule_mail(account));
        receipts.push_back(**back);
      } else {
        // Everything was still local: the canceled jobs count as satisfied.
        record = true;
      }
    }
    if (record) {
      auto recorded = owner_.store().write_back().undo_recorded(group, now, refusal);
      if (!recorded) return Err(undo_fault(recorded.error()));
      if (*recorded) receipts.push_back(**recorded);
    }
    accounts.insert(account);
  }
  if (receipts.empty() && first_fault) return Err(std::move(*first_fault));
  if (auto r = owner_.store().write_back().bundle(receipts); !r) return Err(undo_fault(r.error()));
  ORVEL_TRY(owner_.changed(std::vector<std::string>(accounts.begin(), accounts.end()), {}, kUndoChanged));
  if (receipts.empty()) return Outcome(Answer::Undone{});
  return Outcome(Answer::Action{receipts.front()});
}

void MailActions::quiet_undone(std::int64_t group) {
  auto removed = owner_.store().triage().quiet_undone(group);
  if (!removed) {
    log::note("store: quiet_undone failed", removed.error());
    return;
  }
  if (!*removed) return;
  if (auto r = owner_.changed({}, {}, Changed{.reader = true}); !r) log::note("change not announced", r.error());
}

}  // namespace orvel_engine::worker
