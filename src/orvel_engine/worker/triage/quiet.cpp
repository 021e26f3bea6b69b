// Follow-ups and quieting on the owner: reminders when nobody answers, muted
// conversations and blocked senders. Each records the person's choice with
// the current time and announces it to the readers; the quiet tick puts
// away the new mail they cover.

#include <set>

#include "orvel_core/unicode.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/triage/triage_turns.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::followup::FollowTarget;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault triage_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

constexpr Changed kReaderOnly{.reader = true};
// A follow-up must lie more than this far ahead.
constexpr std::int64_t kFollowUpLeadMs = 60'000;

}  // namespace

Outcome Triager::follow_up(const FollowTarget& target, std::int64_t until_ms) {
  const std::int64_t now = orvel_core::time::now_ms();
  if (until_ms <= now + kFollowUpLeadMs) return Err(Fault(Fault::Invalid{}));
  const auto* conversation = std::get_if<FollowTarget::Conversation>(&target.v);
  const auto* draft = std::get_if<FollowTarget::Draft>(&target.v);
  const std::string account = conversation ? conversation->value.account : draft->account;
  // Follow-ups come back through Gmail labels.
  auto google = needs_.accounts().google_config(account);
  if (!google) return Err(std::move(google).error());
  if (!*google) return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY(needs_.require_mail_writes(account));
  std::vector<Key> keys;
  if (draft) {
    if (auto r = owner_.store().triage().followup_on_draft(account, draft->id, until_ms, now); !r)
      return Err(triage_fault(r.error()));
  } else {
    auto live = owner_.store().write_back().scoped_targets("@live", account, conversation->value.id);
    if (!live) return Err(triage_fault(live.error()));
    if (live->empty()) return Err(Fault(Fault::Stale{}));
    if (auto r = owner_.store().triage().followup_on(account, conversation->value.id, until_ms, now); !r)
      return Err(triage_fault(r.error()));
    keys.push_back(conversation->value);
  }
  owner_.read().flags->followups_present.store(true);
  ORVEL_TRY(owner_.changed({account}, std::move(keys), kReaderOnly));
  return Outcome(Answer::Configured{});
}

Outcome Triager::unfollow(const FollowTarget& target) {
  const auto* conversation = std::get_if<FollowTarget::Conversation>(&target.v);
  const auto* draft = std::get_if<FollowTarget::Draft>(&target.v);
  const std::string account = conversation ? conversation->value.account : draft->account;
  auto ended = conversation ? owner_.store().triage().followup_end(account, conversation->value.id)
                            : owner_.store().triage().followup_end_draft(account, draft->id);
  if (!ended) return Err(triage_fault(ended.error()));
  auto any = owner_.store().triage().has_followups();
  owner_.read().flags->followups_present.store(!any || *any);
  std::vector<Key> keys;
  if (conversation) keys.push_back(conversation->value);
  ORVEL_TRY(owner_.changed({account}, std::move(keys), kReaderOnly));
  return Outcome(Answer::Configured{});
}

Outcome Triager::follow_ups(const std::optional<std::string>& account) {
  if (auto r = owner_.store().triage().followups_settle(orvel_core::time::now_ms()); !r)
    return Err(triage_fault(r.error()));
  auto list = owner_.store().triage().followups(account ? std::optional<std::string_view>(*account) : std::nullopt);
  if (!list) return Err(triage_fault(list.error()));
  return Outcome(Answer::FollowUps{std::move(*list)});
}

Outcome Triager::mute(const Key& key, bool on) {
  if (auto r = owner_.store().triage().mute_set(key.account, key.id, on, orvel_core::time::now_ms()); !r)
    return Err(triage_fault(r.error()));
  ORVEL_TRY(owner_.changed({key.account}, {key}, kReaderOnly));
  return Outcome(Answer::Configured{});
}

Outcome Triager::block(const std::string& address, const std::string& name, bool on, const std::optional<Key>& from) {
  const std::string_view trimmed = orvel_core::unicode::trim(address);
  if (trimmed.find('@') == std::string_view::npos) return Err(Fault(Fault::Invalid{}));
  std::optional<std::pair<std::string, std::string>> source;
  if (from) source.emplace(from->account, from->id);
  if (auto r = owner_.store().triage().block_set(trimmed, name, on, source, orvel_core::time::now_ms()); !r)
    return Err(triage_fault(r.error()));
  std::vector<std::string> accounts;
  std::vector<Key> keys;
  if (from) {
    accounts.push_back(from->account);
    keys.push_back(*from);
  }
  ORVEL_TRY(owner_.changed(std::move(accounts), std::move(keys), kReaderOnly));
  return Outcome(Answer::Configured{});
}

Outcome Triager::quiet_list() {
  auto quiet = owner_.store().triage().quiet();
  if (!quiet) return Err(triage_fault(quiet.error()));
  return Outcome(Answer::Quiet{std::move(*quiet)});
}

Result<std::uint64_t, Fault> Triager::quiet_tick(std::int64_t now_ms) {
  // The scan has moved past these messages whatever happens to them below.
  auto hits = owner_.store().triage().quiet_scan();
  if (!hits) return Err(triage_fault(hits.error()));
  std::set<std::string, std::less<>> wake;
  std::vector<Key> keys;
  std::uint64_t count = 0;
  for (const auto& hit : *hits) {
    if (!needs_.require_mail_writes(hit.a)) continue;
    const MailAction action = hit.blocked ? MailAction(MailAction::Trash{}) : MailAction(MailAction::Archive{});
    auto queued = owner_.store().write_back().queue_mail(hit.a, hit.conversation, hit.messages, action, now_ms);
    if (!queued) return Err(triage_fault(queued.error()));
    wake.insert(hit.a);
    keys.push_back(Key{hit.a, hit.conversation});
    ++count;
  }
  for (const auto& account : wake) ORVEL_TRY(needs_.schedule_mail(account));
  if (!keys.empty())
    ORVEL_TRY(owner_.changed(std::vector<std::string>(wake.begin(), wake.end()), std::move(keys),
                             Changed{.list = true, .reader = true}));
  return count;
}

}  // namespace orvel_engine::worker
