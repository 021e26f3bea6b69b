// Deleting server drafts nobody wants any more (the copies of drafts that
// were sent, discarded or replaced), a batch of at most 50 per account at a
// time; the store decides which are due. The decisions and store writes run
// on the owner thread; only the task talks to the provider.

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/sending/outbox.hpp"
#include "orvel_store/writeback/write_back.hpp"
#include "orvel_store/writeback/write_rights.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;

namespace draft_cleaning {

// A deletion that found the draft already gone did what was asked.
bool already_gone(const SourceError& e) {
  if (std::holds_alternative<SourceError::Gone>(e.v)) return true;
  const auto* p = std::get_if<SourceError::Provider>(&e.v);
  return p && p->value.kind == orvel_source::FailureKind::NotFound;
}

asio::awaitable<Result<std::vector<std::string>, Fault>> delete_copies(std::shared_ptr<SourceOpener> opener,
                                                                       const Remote& remote,
                                                                       const std::filesystem::path& profile,
                                                                       const std::vector<std::string>& entries) {
  auto opened = co_await opener->source(remote, profile);
  if (!opened) co_return Err(std::move(opened).error());
  orvel_source::Source& source = **opened;
  std::vector<std::string> deleted;
  for (const auto& entry : entries) {
    // The provider deletes a draft by its own handle, which the stored
    // message leads to (for IMAP it is the entry itself).
    auto asking = source.draft_of(entry);
    auto held = co_await std::move(asking);
    std::optional<SourceError> failed;
    if (!held) {
      failed = std::move(held).error();
    } else if (*held) {
      auto deleting = source.delete_draft((*held)->server);
      auto done = co_await std::move(deleting);
      if (!done) failed = std::move(done).error();
    }
    if (failed && !already_gone(*failed)) {
      if (deleted.empty()) co_return Err(Fault::from(*failed));
      break;
    }
    deleted.push_back(entry);
  }
  co_return deleted;
}

asio::awaitable<Done> cleanup_job(std::shared_ptr<SourceOpener> opener, Remote remote, std::filesystem::path profile,
                                  std::vector<std::string> entries, std::optional<std::uint64_t> request) {
  Done::DraftCleanup done{remote.account, request, Err(Fault(Fault::Closed{}))};
  done.outcome = co_await delete_copies(std::move(opener), remote, profile, entries);
  co_return Done(std::move(done));
}

}  // namespace draft_cleaning


Result<bool, Fault> Drafts::clean_drafts_for(const std::string& account, std::optional<std::uint64_t> request) {
  if (drafting.cleaning(account)) return false;
  // An account whose reads stopped (offline, sign-in needed, provider down) waits.
  if (needs_.warm_paused(account)) return false;
  auto rights = owner_.store().write_back().write_rights(account);
  if (!rights || rights->upgrade || (!owner_.settings().fixture && !rights->read)) return false;
  auto due = owner_.store().outbox().draft_cleanup_due(account, orvel_core::time::now_ms());
  if (!due) return Err(orvel_store::to_fault(due.error()));
  if (due->empty()) return false;
  auto where = needs_.remote(account);
  if (!where) return Err(std::move(where).error());
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt || !needs_.sync_runs().opener()) return Err(Fault(Fault::Closed{}));
  drafting.set_cleaning(account, true);
  owner_.jobs().spawn(rt->executor(), draft_cleaning::cleanup_job(needs_.sync_runs().opener(), std::move(*where),
                                                                  owner_.profile(), std::move(*due), request));
  return true;
}

void Drafts::finish_draft_cleanup(Done::DraftCleanup& done) {
  drafting.set_cleaning(done.account, false);
  if (!done.outcome) {
    if (done.request) owner_.reply(*done.request, Outcome(Err(done.outcome.error())));
    return;
  }
  std::int64_t recorded = 0;
  for (const auto& entry : *done.outcome) {
    // A row that stays is offered again; the provider then says it is gone.
    if (owner_.store().outbox().finish_draft_cleanup(done.account, entry)) ++recorded;
  }
  if (done.request) owner_.reply(*done.request, Outcome(Answer(Answer::Action{recorded})));
  if (recorded == 0) return;
  if (auto r = owner_.changed({done.account}, {}, Changed{}); !r) log::note("change not announced", r.error());
  if (auto r = clean_drafts_for(done.account); !r) log::note("clean_drafts failed", r.error());
}

}  // namespace orvel_engine::worker
