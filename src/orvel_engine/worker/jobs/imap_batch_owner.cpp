// The owner's side of an IMAP write batch: its start from the account's sync
// run, and the settling of its jobs when it ends. The batch holds the
// account's run while it works; its end starts the run again.

#include <set>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/jobs/imap_write_batch.hpp"
#include "orvel_engine/worker/mail/write.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

// A batch goes out only when it saves this many single writes.
constexpr std::size_t kFewestBatched = 4;
constexpr std::size_t kMostBatched = 1000;

// The batch body inside a request lane of its own, its outcome wrapped for the owner.
boost::asio::awaitable<Done> run_imap_batch(std::string account, std::uint64_t run, ImapBatch batch) {
  const std::size_t claimed = batch.jobs.size();
  const auto lane = source_gmail::http::Lane::make(0);
  auto outcome = co_await lane.run(imap_write_batch(std::move(batch)));
  co_return Done(Done::ImapBatch{std::move(account), run, std::move(outcome), claimed});
}

// The recovery body inside a request lane of its own, its outcome wrapped for the owner.
boost::asio::awaitable<Done> run_imap_recovery(std::string account, std::uint64_t run, ImapRecovery batch) {
  std::vector<orvel_api::mail::Job> jobs = batch.jobs;
  const auto lane = source_gmail::http::Lane::make(0);
  auto outcome = co_await lane.run(imap_recover_batch(std::move(batch)));
  co_return Done(Done::ImapRecovery{std::move(account), run, std::move(jobs), std::move(outcome)});
}

}  // namespace

Result<bool, Fault> Sync::start_imap_batch(const std::string& account, std::optional<std::uint64_t> asked,
                                           std::optional<std::uint64_t> max_pages) {
  auto offered = owner_.store().write_back().next_batch(account, kMostBatched);
  if (!offered) return Err(orvel_store::to_fault(offered.error()));
  if (offered->size() < kFewestBatched) return false;
  // Where the server is reached and what the batch does are settled before
  // anything is claimed, so that a failure leaves the jobs queued.
  ORVEL_TRY_ASSIGN(Remote where, remote(account));
  if (offered->front().witness) {
    // Moves left in doubt are looked for at their destinations first, all
    // together; nothing is claimed, as nothing is written.
    auto* rt = orvel_core::task::Runtime::current();
    if (!rt) return Err(Fault(Fault::Closed{}));
    if (!runs_.watches.contains(account)) return Err(Fault(Fault::Invalid{}));
    const std::uint64_t run = runs_.next_generation();
    ImapRecovery batch{std::move(*offered), std::move(where), owner_.profile(), runs_.opener()};
    auto handle = owner_.jobs().spawn(rt->executor(), run_imap_recovery(account, run, std::move(batch)));
    hold_for_write(account, run, std::move(handle), asked, max_pages);
    return true;
  }
  auto operation = mail::bound(offered->front(), offered->front().patches);
  if (!operation) return false;  // the single write settles a job that cannot be written
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  if (!runs_.watches.contains(account)) return Err(Fault(Fault::Invalid{}));
  auto claimed = owner_.store().write_back().claim_batch(*offered);
  if (!claimed) return Err(orvel_store::to_fault(claimed.error()));
  if (claimed->empty()) return false;

  // The first claimed job's change, applied to every claimed job's message.
  operation->id = std::to_string(claimed->front().id);
  operation->targets.clear();
  for (const auto& job : *claimed) operation->targets.push_back(orvel_source::Target{job.entry, std::nullopt});
  const bool undo = claimed->front().inverse.has_value();
  const std::uint64_t run = runs_.next_generation();
  ImapBatch batch{std::move(*claimed), std::move(*operation), std::move(where), owner_.profile(), runs_.opener(),
                  needs_.push_sender(), undo};
  auto handle = owner_.jobs().spawn(rt->executor(), run_imap_batch(account, run, std::move(batch)));
  hold_for_write(account, run, std::move(handle), asked, max_pages);
  return true;
}

void Sync::finish_imap_batch(Done::ImapBatch& done) {
  auto found = runs_.watches.find(done.account);
  // The result of a batch whose run was replaced applies to nothing.
  if (found == runs_.watches.end() || found->second.run != done.run) return;

  std::optional<Fault> fault;
  if (done.outcome) {
    std::set<orvel_api::list::Key> keys;
    std::vector<std::tuple<orvel_api::mail::Job, std::string, std::optional<std::string>>> settled;
    bool uncertain = false;
    for (auto& result : *done.outcome) {
      keys.emplace(done.account, result.job.thread);
      if (result.status == "uncertain") {
        uncertain = true;
        continue;
      }
      settled.emplace_back(std::move(result.job), std::move(result.status), std::move(result.replacement));
    }
    // Jobs the server answered nothing for are in doubt like the uncertain
    // ones; all of them are tried again by a later run.
    if (done.outcome->size() < done.claimed) uncertain = true;
    if (auto r = owner_.store().write_back().finish_each(settled); !r) fault = orvel_store::to_fault(r.error());
    if (!fault && uncertain) {
      if (auto r = owner_.store().account_book().interrupt_writes(done.account); !r) fault = orvel_store::to_fault(r.error());
    }
    if (!fault) {
      const Changed what{.directory = true, .list = true, .reader = true, .whole_account = false};
      auto r = owner_.changed({done.account}, std::vector<orvel_api::list::Key>(keys.begin(), keys.end()), what);
      if (!r) fault = std::move(r).error();
    }
  } else {
    // Nothing of the batch is settled: its claimed jobs become uncertain.
    fault = std::move(done.outcome).error();
    if (auto i = owner_.store().account_book().interrupt_writes(done.account); !i) fault = orvel_store::to_fault(i.error());
  }
  end_write_hold(done.account, std::move(fault));
}

void Sync::finish_imap_recovery(Done::ImapRecovery& done) {
  auto found = runs_.watches.find(done.account);
  // The result of a search whose run was replaced applies to nothing.
  if (found == runs_.watches.end() || found->second.run != done.run) return;

  std::optional<Fault> fault;
  std::set<orvel_api::list::Key> keys;
  std::vector<std::tuple<orvel_api::mail::Job, std::string, std::optional<std::string>>> settled;
  std::vector<std::pair<orvel_api::mail::Job, mail::Verdict>> refused;  // settled with a reason
  std::vector<std::int64_t> unmoved;
  for (std::size_t i = 0; i < done.jobs.size(); ++i) {
    orvel_api::mail::Job& job = done.jobs[i];
    const auto* fate = done.outcome && i < done.outcome->size() ? &(*done.outcome)[i] : nullptr;
    if (fate && *fate) {
      keys.emplace(done.account, job.thread);
      if (const auto* moved = std::get_if<orvel_source::MoveFate::Moved>(&(*fate)->v)) {
        settled.emplace_back(std::move(job), "applied", moved->value);
      } else if (std::holds_alternative<orvel_source::MoveFate::Undetermined>((*fate)->v)) {
        settled.emplace_back(std::move(job), "conflict", std::nullopt);
      } else if (job.undo_requested) {
        // Nothing of it happened and an undo waits for it: neither is written.
        settled.emplace_back(std::move(job), "canceled", std::nullopt);
      } else {
        unmoved.push_back(job.id);
      }
      continue;
    }
    const Fault failure = fate ? fate->error() : done.outcome ? Fault(Fault::Invalid{}) : done.outcome.error();
    auto decided = mail::verdict(job, Result<mail::Settlement, Fault>(Err(failure)));
    if (!decided) {
      // Left in doubt for a later run, as a single write leaves it.
      if (!fault) fault = failure;
      continue;
    }
    keys.emplace(done.account, job.thread);
    if (decided->reason)
      refused.emplace_back(std::move(job), std::move(*decided));
    else
      settled.emplace_back(std::move(job), std::move(decided->state), std::move(decided->new_entry));
  }
  auto writes = owner_.store().write_back();
  std::optional<Fault> failed;
  if (!settled.empty())
    if (auto r = writes.finish_each(settled); !r) failed = orvel_store::to_fault(r.error());
  for (auto& [job, decided] : refused) {
    if (failed) break;
    auto fresh = writes.job(job.id);
    if (!fresh) {
      failed = orvel_store::to_fault(fresh.error());
    } else if (auto r = writes.finish_write_reason(*fresh, decided.state, decided.new_entry, decided.reason); !r) {
      failed = orvel_store::to_fault(r.error());
    }
  }
  if (!failed && !unmoved.empty())
    if (auto r = writes.requeue_unmoved(unmoved); !r) failed = orvel_store::to_fault(r.error());
  if (!failed && !keys.empty()) {
    const Changed what{.directory = true, .list = true, .reader = true, .whole_account = false};
    auto r = owner_.changed({done.account}, std::vector<orvel_api::list::Key>(keys.begin(), keys.end()), what);
    if (!r) failed = std::move(r).error();
  }
  end_write_hold(done.account, failed ? std::move(failed) : std::move(fault));
}

}  // namespace orvel_engine::worker
