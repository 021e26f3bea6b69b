// Snoozing: a conversation's inbox messages are parked in the account's
// snooze mailbox until a time, and brought back to the inbox when it comes
// (or earlier, by Unsnooze). Owner thread; the moves go through the
// write-back queue.

#include <algorithm>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/imap_open.hpp"
#include "orvel_engine/worker/jobs/done.hpp"
#include "orvel_engine/worker/mail/labels.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/triage.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;
using orvel_core::Result;

namespace {

Fault snooze_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

constexpr Changed kSnoozeChange{.directory = true, .list = true, .reader = true};

// Makes the snooze folder when the account lacks it and reads the account
// again, then reads the folders it may write to, so that the folder becomes
// usable; ends in snooze_label_made.
boost::asio::awaitable<Done> snooze_folder_job(ImapProviders providers, orvel_store::imap::ImapAccount account,
                                               std::filesystem::path profile, std::vector<orvel_store::accounts::AccountBook::KnownRow> known,
                                               bool fixture, bool missing, std::uint64_t generation) {
  std::string id = account.a;
  Done::SnoozeFolders done{std::move(id), generation, Err(Fault(Fault::Closed{}))};
  auto opening = connect(providers, account, profile, known_table(providers, known), fixture, false);
  auto opened = co_await std::move(opening);
  if (!opened) {
    done.outcome = Err(std::move(opened).error());
    co_return Done(std::move(done));
  }
  if (!opened->source) {
    done.outcome = Err(Fault(Fault::Offline{}));
    co_return Done(std::move(done));
  }
  std::optional<orvel_source::Discovery> discovery;
  if (missing) {
    auto calls = session_calls(providers, opened->source.get());
    if (!calls) {
      done.outcome = Err(Fault::from(orvel_source::SourceError(orvel_source::SourceError::Unsupported{})));
      co_return Done(std::move(done));
    }
    auto ensuring = calls->ensure_snooze_folder();
    auto made = co_await std::move(ensuring);
    calls.reset();
    if (!made) {
      done.outcome = Err(Fault::from(made.error()));
      co_return Done(std::move(done));
    }
    // A session knows the folders it listed when it opened: a new one
    // describes the account with the new folder.
    auto closing = opened->source->close();
    (void)co_await std::move(closing);
    auto reopening =
        connect(providers, std::move(account), std::move(profile), known_table(providers, known), fixture, false);
    opened = co_await std::move(reopening);
    if (!opened) {
      done.outcome = Err(std::move(opened).error());
      co_return Done(std::move(done));
    }
    if (!opened->source) {
      done.outcome = Err(Fault(Fault::Offline{}));
      co_return Done(std::move(done));
    }
    auto discovering = opened->source->discover();
    auto found = co_await std::move(discovering);
    if (!found) {
      done.outcome = Err(Fault::from(found.error()));
      co_return Done(std::move(done));
    }
    discovery = std::move(*found);
  }
  auto listing = opened->source->write_folders();
  auto folders = co_await std::move(listing);
  if (folders)
    done.outcome = Done::SnoozeFound{std::move(discovery), std::move(*folders)};
  else
    done.outcome = Err(Fault::from(folders.error()));
  co_return Done(std::move(done));
}

}  // namespace

Result<std::optional<std::string>, Fault> Triager::snooze_label(const std::string& account) {
  auto catalog = owner_.store().read_model().catalog();
  if (!catalog) return Err(snooze_fault(catalog.error()));
  for (const auto& box : catalog->boxes)
    if (box.account == account && box.name == kSnoozeMailbox) return std::optional<std::string>(box.id);
  return std::optional<std::string>{};
}

Result<void, Fault> Triager::snooze(std::uint64_t id, const Key& key, std::int64_t until_ms) {
  ORVEL_TRY(needs_.space_ok());
  ORVEL_TRY(needs_.require_mail_writes(key.account));
  if (until_ms <= orvel_core::time::now_ms()) return Err(Fault(Fault::Invalid{}));
  ORVEL_TRY_ASSIGN(auto label, snooze_label(key.account));
  auto policy = owner_.store().write_back().policy_enabled(key.account);
  if (!policy) return Err(snooze_fault(policy.error()));
  if (label) {
    bool usable = true;
    if (*policy) {
      // An IMAP account writes only into folders it may write to.
      auto rights = owner_.store().write_back().write_rights(key.account);
      if (!rights) return Err(snooze_fault(rights.error()));
      usable = std::ranges::find(rights->folders, *label) != rights->folders.end();
    }
    if (usable) {
      owner_.reply(id, snooze_now(key, until_ms, *label));
      return {};
    }
  }
  if (auto waiting = triage.pending_snoozes.find(key.account); waiting != triage.pending_snoozes.end()) {
    waiting->second.push_back({key, id, until_ms});
    return {};
  }
  if (*policy) {
    ORVEL_TRY(prepare_imap_snooze(key.account, !label));
  } else {
    auto google = needs_.accounts().google_config(key.account);
    if (!google) return Err(std::move(google).error());
    if (!*google) return Err(client_refusal("snoozeFolderMissing"));
    // A server label command whose finish hands its result to snooze_label_made.
    labels::LabelJob job{labels::LabelJob::Create{std::string(kSnoozeMailbox)}};
    ORVEL_TRY(needs_.label_command(kSnoozeLabelRequest, key.account, std::move(job)));
  }
  triage.pending_snoozes[key.account].push_back({key, id, until_ms});
  return {};
}

Result<void, Fault> Triager::prepare_imap_snooze(const std::string& account, bool missing) {
  ORVEL_TRY_ASSIGN(Remote where, needs_.remote(account));
  if (where.kind != Remote::Kind::Imap || !where.imap) return Err(Fault(Fault::Invalid{}));
  auto watch = needs_.sync_runs().watches.find(account);
  if (watch == needs_.sync_runs().watches.end()) return Err(Fault(Fault::Stale{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  auto known = owner_.store().account_book().known(account);
  if (!known) return Err(snooze_fault(known.error()));
  (void)owner_.jobs().spawn(rt->executor(),
                            snooze_folder_job(std::move(where.providers), std::move(*where.imap), owner_.profile(),
                                              std::move(*known), owner_.settings().fixture, missing,
                                              watch->second.generation));
  return {};
}

Outcome Triager::snooze_now(const Key& key, std::int64_t until_ms, const std::string& label) {
  auto targets = owner_.store().write_back().scoped_targets("@inboxes", key.account, key.id);
  if (!targets) return Err(snooze_fault(targets.error()));
  // Nothing of the conversation is in an inbox.
  if (targets->empty()) return Err(Fault(Fault::Stale{}));
  const std::int64_t now = orvel_core::time::now_ms();
  auto queued = owner_.store().write_back().queue_mail(key.account, key.id, *targets, MailAction::Move{label}, now);
  if (!queued) return Err(snooze_fault(queued.error()));
  if (auto r = owner_.store().triage().snooze_add(key.account, key.id, until_ms, label, now); !r)
    return Err(snooze_fault(r.error()));
  ORVEL_TRY(needs_.schedule_mail(key.account));
  ORVEL_TRY(owner_.changed({key.account}, {key}, kSnoozeChange));
  if (*queued) return Outcome(Answer::Action{**queued});
  return Outcome(Answer::NoChange{});
}

void Triager::snooze_label_made(const std::string& account, const Outcome& made) {
  auto entry = triage.pending_snoozes.find(account);
  if (entry == triage.pending_snoozes.end()) return;
  std::vector<WaitingSnooze> waiting = std::move(entry->second);
  triage.pending_snoozes.erase(entry);
  for (auto& w : waiting) {
    if (!made) {
      owner_.reply(w.request, Outcome(Err(made.error())));
      continue;
    }
    auto label = snooze_label(account);
    if (!label || !*label) {
      owner_.reply(w.request, Outcome(Err(Fault(Fault::Stale{}))));
      continue;
    }
    owner_.reply(w.request, snooze_now(w.key, w.until_ms, **label));
  }
}

Result<void, Fault> Triager::return_snoozed(const orvel_api::mail::Snooze& snooze, bool due) {
  const std::int64_t now = orvel_core::time::now_ms();
  auto catalog = owner_.store().read_model().catalog();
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
  auto targets = owner_.store().write_back().scoped_targets(snooze.label, snooze.a, snooze.conversation);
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
      auto queued = owner_.store().write_back().queue_mail(snooze.a, snooze.conversation, *targets, action, now);
      if (!queued) return Err(snooze_fault(queued.error()));
    }
    ORVEL_TRY(needs_.schedule_mail(snooze.a));
  }
  if (due) {
    if (auto r = owner_.store().triage().snooze_returned(snooze.a, snooze.conversation, now); !r)
      return Err(snooze_fault(r.error()));
  } else {
    if (auto r = owner_.store().triage().snooze_cancel(snooze.a, snooze.conversation); !r)
      return Err(snooze_fault(r.error()));
  }
  return owner_.changed({snooze.a}, {Key{snooze.a, snooze.conversation}}, kSnoozeChange);
}

Outcome Triager::unsnooze(const Key& key) {
  auto snooze = owner_.store().triage().snooze_of(key.account, key.id);
  if (!snooze) return Err(snooze_fault(snooze.error()));
  if (!*snooze) return Err(Fault(Fault::Stale{}));
  ORVEL_TRY(return_snoozed(**snooze, false));
  return Outcome(Answer::Configured{});
}

}  // namespace orvel_engine::worker
