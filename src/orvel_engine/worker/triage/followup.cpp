// The follow-up part of the later tick: a conversation nobody answered by
// its time comes back to the inbox with its newest message unread, and
// shows as returned. The moves go through the write-back queue. Owner thread.

#include "orvel_engine/worker/triage/followup.hpp"

#include <algorithm>
#include <set>

#include "orvel_api/followup.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;
using orvel_core::Result;

namespace followup {
std::atomic<std::int64_t> LOOKED{0};
}  // namespace followup

namespace {

Fault followup_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

}  // namespace

Result<std::uint64_t, Fault> Triager::followup_tick(std::int64_t now_ms) {
  followup::LOOKED.store(now_ms);
  auto settled = owner_.store().triage().followups_settle(now_ms);
  if (!settled) return Err(followup_fault(settled.error()));
  std::vector<Key> keys;
  for (auto& [account, conversation] : *settled) keys.push_back(Key{std::move(account), std::move(conversation)});
  auto due = owner_.store().triage().followups_due(now_ms);
  if (!due) return Err(followup_fault(due.error()));
  std::uint64_t count = 0;
  for (const auto& f : *due) {
    if (!f.conversation) continue;
    const std::string& conversation = *f.conversation;
    // An account that may not write now keeps its follow-up waiting.
    if (!needs_.require_mail_writes(f.a)) continue;
    auto catalog = owner_.store().read_model().catalog();
    if (!catalog) return Err(followup_fault(catalog.error()));
    std::optional<std::string> inbox;
    for (const auto& box : catalog->boxes) {
      if (box.account == f.a && box.role == "inbox") {
        inbox = box.id;
        break;
      }
    }
    auto targets = owner_.store().write_back().scoped_targets("@live", f.a, conversation);
    if (!targets) return Err(followup_fault(targets.error()));
    if (targets->empty()) {
      // Nothing of the conversation is left to bring back.
      if (auto r = owner_.store().triage().followup_end(f.a, conversation); !r) return Err(followup_fault(r.error()));
      continue;
    }
    if (!inbox) continue;
    auto labelled = owner_.store().write_back().queue_mail(f.a, conversation, *targets, MailAction::Label{*inbox, true}, now_ms);
    if (!labelled) return Err(followup_fault(labelled.error()));
    auto tail = owner_.store().read_model().message_page_tail(f.a, conversation, std::nullopt, 1);
    if (!tail) return Err(followup_fault(tail.error()));
    if (!tail->headers.empty()) {
      const std::string& newest = tail->headers.back().id;
      if (!newest.empty() && std::ranges::find(*targets, newest) != targets->end()) {
        const std::vector<std::string> one{newest};
        auto unread = owner_.store().write_back().queue_mail(f.a, conversation, one, MailAction::Read{false}, now_ms);
        if (!unread) return Err(followup_fault(unread.error()));
      }
    }
    ORVEL_TRY(needs_.schedule_mail(f.a));
    if (auto r = owner_.store().triage().followup_returned(f.a, conversation, now_ms); !r)
      return Err(followup_fault(r.error()));
    keys.push_back(Key{f.a, conversation});
    ++count;
  }
  auto any = owner_.store().triage().has_followups();
  owner_.read().flags->followups_present.store(!any || *any);
  if (!keys.empty()) {
    std::set<std::string> accounts;
    for (const auto& k : keys) accounts.insert(k.account);
    ORVEL_TRY(owner_.changed(std::vector<std::string>(accounts.begin(), accounts.end()), std::move(keys),
                             Changed{.list = true, .reader = true}));
  }
  return count;
}

}  // namespace orvel_engine::worker
