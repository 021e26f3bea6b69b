// Mail actions a client submits on conversations of a list: checked, queued
// as write groups (one per account, a bulk submission's groups tied in a
// bundle under the first), the accounts' write-back started and answered
// with the receipt. Owner thread; nothing here waits.

#include <algorithm>
#include <chrono>
#include <set>

#include "orvel_api/fault_client.hpp"
#include "orvel_domain/statics.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/mail/actions.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_core::Err;
using orvel_core::Result;

namespace {

// A follower whose copy lags its lead by more than this may not act on a
// whole scope: it would miss conversations it has not seen yet.
constexpr std::uint64_t kLagLimitMs = 60'000;
constexpr std::size_t kLagReasonLimit = 127;

Fault submit_fault(const orvel_store::Error& e) {
  return orvel_store::to_fault(e);
}

Fault not_in_step(const std::vector<std::string>& lagging) {
  std::string reason = "notInStep:";
  for (const auto& account : lagging) {
    if (reason.size() + account.size() > kLagReasonLimit) break;
    if (!reason.ends_with(':')) reason += ',';
    reason += account;
  }
  return orvel_api::fault::client_fault(orvel_source::FailureKind::Unavailable, orvel_domain::statics::keep(reason));
}

}  // namespace

Result<void, Fault> MailActions::require_mail_writes(const std::string& account) {
  auto rights = owner_.store().write_back().write_rights(account);
  if (!rights) {
    // An account the store does not know is a bad request, not a storage fault.
    if (orvel_store::is_no_row(rights.error())) return Err(Fault(Fault::Invalid{}));
    return Err(submit_fault(rights.error()));
  }
  if (rights->upgrade) {
    return Err(orvel_api::fault::client_fault(orvel_source::FailureKind::Permission,
                                              orvel_source::reasons::kModifyScopeRequired));
  }
  if (rights->read || owner_.settings().fixture) return {};
  return Err(Fault(Fault::ReadOnly{}));
}

std::uint64_t MailActions::behind_ms(const std::string& account) {
  return needs_.mesh_link().roles.behind_ms(account, std::chrono::steady_clock::now(), orvel_core::time::now_ms());
}

Outcome MailActions::submit_mail(orvel_api::command::SubmitMail& c) {
  ORVEL_TRY(needs_.space_ok());
  ORVEL_TRY(require_mail_writes(c.key.account));
  auto revision = owner_.store().read_model().version();
  if (!revision) return Err(submit_fault(revision.error()));
  if (*revision != c.revision) return Err(Fault(Fault::Stale{}));
  auto targets = owner_.store().write_back().scoped_targets(c.scope, c.key.account, c.key.id);
  if (!targets) return Err(submit_fault(targets.error()));
  auto queued =
      owner_.store().write_back().queue_mail(c.key.account, c.key.id, *targets, c.action, orvel_core::time::now_ms());
  if (!queued) return Err(submit_fault(queued.error()));
  if (!*queued) return Outcome(Answer::NoChange{});
  ORVEL_TRY(needs_.schedule_mail(c.key.account));
  ORVEL_TRY(
      owner_.changed({c.key.account}, {c.key}, Changed{.directory = true, .list = true, .reader = true}));
  return Outcome(Answer::Action{**queued});
}

Outcome MailActions::submit_mail_set(MailSet set) {
  ORVEL_TRY(needs_.space_ok());
  auto revision = owner_.store().read_model().version();
  if (!revision) return Err(submit_fault(revision.error()));
  if (*revision != set.revision) return Err(Fault(Fault::Stale{}));
  const std::int64_t now = orvel_core::time::now_ms();

  std::vector<std::string> accounts;
  if (set.whole_scope) {
    auto shown = owner_.store().write_back().scope_accounts(set.scope);
    if (!shown) return Err(submit_fault(shown.error()));
    accounts = std::move(*shown);
  } else {
    std::set<std::string, std::less<>> distinct;
    for (const auto& k : set.keys) distinct.insert(k.account);
    accounts.assign(distinct.begin(), distinct.end());
  }
  std::vector<std::string> lagging;
  for (const auto& account : accounts) {
    ORVEL_TRY(require_mail_writes(account));
    if (set.whole_scope && needs_.mesh_link().joined() && behind_ms(account) > kLagLimitMs)
      lagging.push_back(account);
  }
  if (!lagging.empty()) return Err(not_in_step(lagging));

  const std::set<Key> except(set.except.begin(), set.except.end());
  std::vector<std::int64_t> receipts;
  std::vector<Key> touched;
  std::uint64_t conversations = 0;
  std::optional<Fault> failed;
  for (const auto& account : accounts) {
    std::vector<std::pair<std::string, std::vector<std::string>>> items;
    if (set.whole_scope) {
      auto all = owner_.store().write_back().scoped_targets_all(set.scope, account);
      if (!all) {
        failed = submit_fault(all.error());
        break;
      }
      items = std::move(*all);
    } else {
      for (const auto& k : set.keys) {
        if (k.account != account) continue;
        auto ids = owner_.store().write_back().scoped_targets(set.scope, account, k.id);
        if (!ids) {
          failed = submit_fault(ids.error());
          break;
        }
        if (!ids->empty()) items.emplace_back(k.id, std::move(*ids));
      }
      if (failed) break;
    }
    std::erase_if(items, [&](const auto& item) {
      return except.contains(Key{account, item.first});
    });
    auto queued = owner_.store().write_back().queue_mail_set(account, items, set.action, now);
    if (!queued) {
      failed = submit_fault(queued.error());
      break;
    }
    if (!*queued) continue;
    receipts.push_back((*queued)->first);
    for (const auto& item : items) touched.emplace_back(account, item.first);
    conversations += items.size() - (*queued)->second;
  }

  std::vector<std::string> touched_accounts;
  for (const auto& k : touched)
    if (std::ranges::find(touched_accounts, k.account) == touched_accounts.end())
      touched_accounts.push_back(k.account);
  std::ranges::sort(touched_accounts);
  const Changed what{.directory = true, .list = true, .reader = true};

  if (failed) {
    // Each store call commits on its own, so what was queued is taken back.
    for (const auto receipt : receipts)
      if (auto r = owner_.store().write_back().cancel_queued_group(receipt); !r)
        log::note("store: cancel_queued_group failed", r.error());
    ORVEL_TRY(owner_.changed(touched_accounts, touched, what));
    return Err(std::move(*failed));
  }
  for (const auto& account : touched_accounts) ORVEL_TRY(needs_.schedule_mail(account));
  if (receipts.empty()) return Outcome(Answer::NoChange{});
  if (auto r = owner_.store().write_back().bundle(receipts); !r) return Err(submit_fault(r.error()));
  ORVEL_TRY(owner_.changed(touched_accounts, touched, what));
  return Outcome(Answer::Bulk{receipts.front(), conversations});
}

}  // namespace orvel_engine::worker
