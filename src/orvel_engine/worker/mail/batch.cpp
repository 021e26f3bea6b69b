// Mail actions on conversations named by id alone, and what became of the
// writes actions left for the providers. Owner thread; nothing here waits.

#include <map>
#include <set>

#include "orvel_api/list_outcome.hpp"
#include "orvel_engine/list/search.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::answer::MailBatchOutcome;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;

namespace {

constexpr std::size_t kMailBatchLimit = 500;
constexpr std::size_t kBatchPreviewRows = 10;

Fault batch_fault(const orvel_store::Error& e) {
  return orvel_store::to_fault(e);
}

}  // namespace

Outcome MailActions::submit_mail_batch(orvel_api::command::SubmitMailBatch& c) {
  if (c.conversations.empty() || c.conversations.size() > kMailBatchLimit) return Err(Fault(Fault::Invalid{}));
  auto owners = owner_.store().write_back().thread_owners(c.conversations);
  if (!owners) return Err(batch_fault(owners.error()));

  if (c.preview) {
    std::set<std::string_view> seen;
    std::vector<orvel_store::search::Hit> hits;
    for (const auto& id : c.conversations) {
      if (hits.size() == kBatchPreviewRows) break;
      auto owner = owners->find(id);
      if (owner == owners->end() || !seen.insert(id).second) continue;
      hits.push_back({owner->second, id});
    }
    auto rows = list::hit_rows(owner_.store(), hits);
    if (!rows) return Err(std::move(rows).error());
    return Outcome(Answer::MailBatchPreview{owners->size(), std::move(*rows)});
  }

  ORVEL_TRY(needs_.space_ok());
  std::vector<std::optional<MailBatchOutcome>> outcomes(c.conversations.size());
  std::map<std::string, std::optional<Fault>, std::less<>> rights;
  std::map<std::string, std::optional<std::string>, std::less<>> inboxes;
  std::vector<std::size_t> positions;
  std::vector<std::tuple<std::string, std::string, MailAction>> items;
  for (std::size_t i = 0; i < c.conversations.size(); ++i) {
    const auto& id = c.conversations[i];
    auto owner = owners->find(id);
    if (owner == owners->end()) {
      outcomes[i] = MailBatchOutcome::NotFound{};
      continue;
    }
    const std::string& account = owner->second;
    auto right = rights.find(account);
    if (right == rights.end()) {
      auto r = require_mail_writes(account);
      right = rights.emplace(account, r ? std::nullopt : std::optional<Fault>(std::move(r).error())).first;
    }
    if (right->second) {
      outcomes[i] = MailBatchOutcome::Failed{*right->second};
      continue;
    }
    MailAction action;
    if (c.action) {
      action = *c.action;
    } else {
      auto inbox = inboxes.find(account);
      if (inbox == inboxes.end()) {
        auto found = owner_.store().write_back().account_inbox(account);
        if (!found) return Err(batch_fault(found.error()));
        inbox = inboxes.emplace(account, std::move(*found)).first;
      }
      if (!inbox->second) {
        outcomes[i] = MailBatchOutcome::NoInbox{};
        continue;
      }
      action = MailAction(MailAction::Move{*inbox->second});
    }
    positions.push_back(i);
    items.emplace_back(account, id, std::move(action));
  }

  std::set<std::string> touched_accounts;
  std::vector<Key> touched;
  if (!items.empty()) {
    auto results = owner_.store().write_back().queue_mail_batch(c.scope, items, orvel_core::time::now_ms());
    if (!results) return Err(batch_fault(results.error()));
    for (std::size_t k = 0; k < items.size(); ++k) {
      auto& r = (*results)[k];
      const std::size_t i = positions[k];
      if (!r) {
        outcomes[i] = MailBatchOutcome::Failed{batch_fault(r.error())};
      } else if (*r) {
        outcomes[i] = MailBatchOutcome::Done{**r};
        touched_accounts.insert(std::get<0>(items[k]));
        touched.emplace_back(std::get<0>(items[k]), std::get<1>(items[k]));
      } else {
        outcomes[i] = MailBatchOutcome::Unchanged{};
      }
    }
  }
  for (const auto& account : touched_accounts) ORVEL_TRY(needs_.schedule_mail(account));
  if (!touched.empty())
    ORVEL_TRY(owner_.changed(std::vector<std::string>(touched_accounts.begin(), touched_accounts.end()), touched,
                      Changed{.directory = true, .list = true, .reader = true}));
  std::vector<MailBatchOutcome> out;
  out.reserve(outcomes.size());
  for (auto& o : outcomes) out.push_back(o ? std::move(*o) : MailBatchOutcome(MailBatchOutcome::Unchanged{}));
  return Outcome(Answer::MailBatch{std::move(out)});
}

Outcome MailActions::mail_summary(std::int64_t receipt) {
  auto counts = owner_.store().write_back().action_summary(receipt);
  if (!counts) return Err(batch_fault(counts.error()));
  auto groups = owner_.store().write_back().bundled_or_self(receipt);
  if (!groups) return Err(batch_fault(groups.error()));
  auto conversations = owner_.store().write_back().conversation_summary(*groups);
  if (!conversations) return Err(batch_fault(conversations.error()));
  counts->conversations = *conversations;
  return Outcome(Answer::ActionSummary{std::move(*counts)});
}

Outcome MailActions::bulk_parts(std::int64_t receipt) {
  auto parts = owner_.store().write_back().bulk_parts(receipt);
  if (!parts) return Err(batch_fault(parts.error()));
  std::vector<orvel_api::list::BulkPart> out;
  for (auto& [account, group, conversations] : *parts) {
    auto summary = owner_.store().write_back().op_summary(group);
    if (!summary) return Err(batch_fault(summary.error()));
    auto counts = owner_.store().write_back().conversation_summary({group});
    if (!counts) return Err(batch_fault(counts.error()));
    summary->conversations = *counts;
    out.push_back({std::move(account), group, conversations, std::move(*summary)});
  }
  return Outcome(Answer::BulkParts{std::move(out)});
}

Outcome MailActions::sent_counts(const std::string& account) {
  ORVEL_TRY_ASSIGN(auto id, needs_.account_id(account));
  auto counts = owner_.store().write_back().sent_counts(id);
  if (!counts) return Err(batch_fault(counts.error()));
  return Outcome(Answer::SentCounts{std::move(*counts)});
}

}  // namespace orvel_engine::worker
