// Re-reading messages that could not be read: the due entries postponed and
// handed to one background task per account, what now reads taken in, the
// rest rescheduled, and the retry requests answered when no task runs.

#include "orvel_engine/worker/upkeep/maintenance.hpp"

#include <map>

#include "orvel_core/json/json.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_source/unreadable.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/health/problems.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/store.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::size_t kDueProblems = 64;
// Re-reads go on the background lane, behind what the person waits for.
constexpr std::uint8_t kRereadLane = 2;

asio::awaitable<Done::Reread::Outcome> read_again(std::shared_ptr<SourceOpener> opener, Remote remote,
                                                  std::filesystem::path profile, std::vector<std::string> messages) {
  auto opening = opener->source(remote, profile);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Err(std::move(opened).error());
  std::vector<std::pair<std::string, Done::Reread::Read>> out;
  out.reserve(messages.size());
  for (const auto& id : messages) {
    auto reading = (*opened)->reread(id);
    auto read = co_await std::move(reading);
    out.emplace_back(id, std::move(read));
  }
  auto closing = (*opened)->close();
  (void)co_await std::move(closing);
  co_return out;
}

asio::awaitable<Done> reread_job(std::shared_ptr<SourceOpener> opener, Remote remote, std::filesystem::path profile,
                                 std::vector<std::string> messages) {
  std::string account = remote.account;
  std::vector<std::string> given = messages;
  auto work = read_again(std::move(opener), std::move(remote), std::move(profile), std::move(messages));
  auto lane = source_gmail::http::Lane::make(kRereadLane).run(std::move(work));
  auto outcome = co_await std::move(lane);
  co_return Done(Done::Reread{std::move(account), std::move(given), std::move(outcome)});
}

bool gone(const orvel_source::SourceError& error) {
  if (std::holds_alternative<orvel_source::SourceError::Gone>(error.v)) return true;
  const auto* provider = std::get_if<orvel_source::SourceError::Provider>(&error.v);
  return provider && provider->value.kind == orvel_source::FailureKind::NotFound;
}

}  // namespace

Result<std::size_t, Fault> Maintenance::problems_tick() {
  const std::int64_t now = orvel_core::time::now_ms();
  auto due = owner_.store().checkup().problems_due(now, kDueProblems);
  if (!due) return Err(orvel_store::to_fault(due.error()));
  std::map<std::string, std::vector<std::string>> by_account;
  for (auto& problem : *due) by_account[problem.a].push_back(std::move(problem.entry));
  std::size_t handed = 0;
  for (auto& [account, messages] : by_account) {
    // Postponed first, so that an entry whose account cannot be read now
    // comes back in five minutes, and one being read cannot come due again
    // while its task runs.
    for (const auto& entry : messages) {
      if (auto r = owner_.store().checkup().problem_postpone(account, entry, now); !r)
        return Err(orvel_store::to_fault(r.error()));
    }
    if (rereads_.rereading.contains(account)) continue;
    if (!needs_.sync_runs().watches.contains(account) || !needs_.fetches(account)) continue;
    auto where = needs_.remote(account);
    if (!where) continue;
    auto* rt = orvel_core::task::Runtime::current();
    if (!rt) return Err(Fault(Fault::Closed{}));
    rereads_.rereading.insert(account);
    handed += messages.size();
    owner_.jobs().spawn(rt->executor(), reread_job(needs_.sync_runs().opener(), std::move(*where), owner_.profile(),
                                                   std::move(messages)));
  }
  return handed;
}

void Maintenance::finish_reread(const std::string& account, const std::vector<std::string>& messages,
                                Done::Reread::Outcome result) {
  rereads_.rereading.erase(account);
  unsigned counted = 0;
  if (!result) {
    // The entries stay postponed.
    log::note("reread: account not reachable", account + " " + orvel_core::json::debug_text(result.error()) + " (" +
                                                   std::to_string(messages.size()) + " messages)");
  } else {
    const std::int64_t now = orvel_core::time::now_ms();
    for (auto& [id, read] : *result) {
      Result<void, orvel_store::Error> stored;
      if (read) {
        stored = owner_.store().intake().ingest_target(account, *read);
        if (stored) ++counted;
      } else if (gone(read.error())) {
        const std::vector<orvel_source::Change> removed{orvel_source::Change::RemoveEntry{id}};
        stored = owner_.store().intake().ingest_target(account, removed);
        if (stored) ++counted;
      } else if (auto reason = orvel_source::unreadable(read.error())) {
        stored = orvel_store::problems::retry_failed(owner_.store().connection(), account, id,
                                                     std::string_view(*reason), now);
      } else {
        stored = owner_.store().checkup().problem_postpone(account, id, now);
      }
      if (!stored) {
        // The remaining entries stay postponed.
        log::note("reread failed", stored.error());
        break;
      }
    }
  }
  if (counted > 0) {
    if (auto r = owner_.changed({account}, {}, Changed{.directory = true, .list = true, .reader = true}); !r)
      log::note("reread failed", r.error());
    rereads_.reread_count += counted;
  }
  if (!rereads_.rereading.empty()) return;
  const std::uint64_t count = rereads_.reread_count;
  auto waiters = std::exchange(rereads_.reread_waiters, {});
  rereads_.reread_count = 0;
  for (const std::uint64_t id : waiters) owner_.reply(id, Outcome(Answer::Count{count}));
}

}  // namespace orvel_engine::worker
