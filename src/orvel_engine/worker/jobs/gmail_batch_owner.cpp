// The owner's side of a Gmail write batch: its start from the account's sync
// run, and the settling of its jobs when it ends. The batch holds the
// account's run while it works; its end starts the run again.

#include <algorithm>
#include <set>

#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/worker/jobs/gmail_write_batch.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "source_gmail/cursor_front.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kFewestBatched = 4;
constexpr std::size_t kMostBatched = 1000;
// A batch younger than this is written without reading the server first.
constexpr std::int64_t kFreshMs = 120'000;
constexpr std::string_view kHistoryStream = "gmail-history-v1";

boost::asio::awaitable<Done> run_gmail_batch(std::string account, std::uint64_t run, batch::GmailBatch work) {
  const auto lane = source_gmail::http::Lane::make(0);
  auto outcome = co_await lane.run(batch::gmail_write_batch(std::move(work)));
  co_return Done(Done::GmailBatch{std::move(account), run, std::move(outcome)});
}

void add_once(std::vector<std::string>& list, const std::string& label) {
  if (std::find(list.begin(), list.end(), label) == list.end()) list.push_back(label);
}

}  // namespace

Result<bool, Fault> Sync::start_batch(const std::string& account, std::optional<std::uint64_t> asked,
                                      std::optional<std::uint64_t> max_pages) {
  auto offered = owner_.store().write_back().next_batch(account, kMostBatched);
  if (!offered) return Err(orvel_store::to_fault(offered.error()));
  if (offered->size() < kFewestBatched) return false;
  ORVEL_TRY_ASSIGN(Remote where, remote(account));
  if (where.kind != Remote::Kind::Gmail) return false;
  // The labels are settled before anything is claimed: a field that names
  // no label leaves the jobs queued for the single write, which settles them.
  batch::GmailBatch work;
  for (const auto& [field, before, desired] : offered->front().patches) {
    auto label = batch::label_of(account, field);
    if (!label) return false;
    work.pairs.emplace_back(field, *label);
    add_once(desired ? work.add : work.remove, *label);
  }
  work.source = gmail_source(where, {});
  if (!work.source) return Err(Fault(Fault::Invalid{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  if (!runs_.watches.contains(account)) return Err(Fault(Fault::Invalid{}));
  auto claimed = owner_.store().write_back().claim_batch(*offered);
  if (!claimed) return Err(orvel_store::to_fault(claimed.error()));
  if (claimed->empty()) return false;
  drop_head(account);

  // A failure from here on puts the claimed jobs in doubt, so that a later
  // run takes them up again instead of leaving them claimed.
  const auto in_doubt = [&](Fault fault) -> Result<bool, Fault> {
    if (auto r = owner_.store().account_book().interrupt_writes(account); !r) return Err(orvel_store::to_fault(r.error()));
    return Err(std::move(fault));
  };
  const std::int64_t now = orvel_core::time::now_ms();
  std::int64_t oldest = now;
  for (const auto& job : *claimed) {
    auto created = owner_.store().write_back().job_created(job);
    if (!created) return in_doubt(orvel_store::to_fault(created.error()));
    oldest = std::min(oldest, *created);
  }
  const bool fresh = now - oldest <= kFreshMs;
  const bool undo = claimed->front().inverse.has_value();
  if (!fresh && !undo) {
    // An unreadable position only costs the history check.
    if (auto position = owner_.store().intake().progress(account, kHistoryStream))
      work.history_start = source_gmail::history_floor(*position);
  }
  auto last_sync = owner_.store().write_back().last_sync_ms(account);
  if (!last_sync) return in_doubt(orvel_store::to_fault(last_sync.error()));
  if (work.history_start && *last_sync) {
    auto recent = owner_.store().write_back().own_recent_writes(account, **last_sync);
    if (!recent) return in_doubt(orvel_store::to_fault(recent.error()));
    auto due = owner_.store().write_back().labels_due(account);
    if (!due) return in_doubt(orvel_store::to_fault(due.error()));
    work.own.insert(recent->begin(), recent->end());
    work.own.insert(due->begin(), due->end());
  }
  work.check = undo || !fresh;
  work.undo = undo;
  work.jobs = std::move(*claimed);

  const std::uint64_t run = runs_.next_generation();
  auto handle = owner_.jobs().spawn(rt->executor(), run_gmail_batch(account, run, std::move(work)));
  hold_for_write(account, run, std::move(handle), asked, max_pages);
  return true;
}

void Sync::finish_batch(Done::GmailBatch& done) {
  auto found = runs_.watches.find(done.account);
  // The result of a batch whose run was replaced applies to nothing.
  if (found == runs_.watches.end() || found->second.run != done.run) return;

  const auto keys_of = [&](std::initializer_list<const std::vector<orvel_api::mail::Job>*> lists) {
    std::set<orvel_api::list::Key> keys;
    for (const auto* list : lists)
      for (const auto& job : *list) keys.emplace(done.account, job.thread);
    return std::vector<orvel_api::list::Key>(keys.begin(), keys.end());
  };
  const auto announce = [&](std::vector<orvel_api::list::Key> keys) -> std::optional<Fault> {
    const Changed what{.directory = true, .list = true, .reader = true, .whole_account = false};
    if (auto r = owner_.changed({done.account}, std::move(keys), what); !r) return std::move(r).error();
    return std::nullopt;
  };

  std::optional<Fault> fault;
  if (done.outcome) {
    batch::Sorted& sorted = *done.outcome;
    const std::pair<const std::vector<orvel_api::mail::Job>*, std::string_view> settles[] = {
        {&sorted.to_write, "applied"},
        {&sorted.already_applied, "applied"},
        {&sorted.satisfied, "satisfied"},
        {&sorted.conflicts, "conflict"},
    };
    for (const auto& [jobs_of, state] : settles) {
      if (jobs_of->empty()) continue;
      if (auto r = owner_.store().write_back().finish_batch(*jobs_of, state, std::nullopt); !r) {
        fault = orvel_store::to_fault(r.error());
        break;
      }
    }
    if (!fault) fault = announce(keys_of({&sorted.to_write, &sorted.already_applied, &sorted.satisfied, &sorted.conflicts}));
  } else {
    const Fault& failed = done.outcome.error();
    const auto* provider = std::get_if<Fault::Provider>(&failed.v);
    using orvel_source::FailureKind;
    const bool for_good = provider && (provider->value.kind == FailureKind::Permission ||
                                       provider->value.kind == FailureKind::InvalidRequest ||
                                       provider->value.kind == FailureKind::Refused);
    if (for_good) {
      // The server will not take this write: its jobs end, the queue goes on.
      auto sending = owner_.store().write_back().sending_jobs(done.account);
      if (!sending) {
        fault = orvel_store::to_fault(sending.error());
      } else if (auto r = owner_.store().write_back().finish_batch(*sending, "conflict", provider->value.reason.str()); !r) {
        fault = orvel_store::to_fault(r.error());
      } else {
        fault = announce(keys_of({&*sending}));
      }
    } else {
      // Nothing of the batch is settled: its claimed jobs become uncertain.
      fault = failed;
      if (auto i = owner_.store().account_book().interrupt_writes(done.account); !i) fault = orvel_store::to_fault(i.error());
    }
  }
  end_write_hold(done.account, std::move(fault));
}

}  // namespace orvel_engine::worker
