// Message repair: messages stored without their header facts (or drafts
// without their Bcc) are read again from the provider a small batch at a
// time, while the account is idle on an unmetered network; a message the
// provider no longer has is marked so that it is not asked for again.

#include "orvel_engine/worker/upkeep/maintenance.hpp"

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/bodies.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/remote.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/intake/intake.hpp"
#include "source_gmail/http/admission.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::SourceError;

namespace repair_messages {

// Each Gmail read is an API request of its own.
constexpr std::uint64_t kGoogleBatch = 12;
constexpr std::uint64_t kOtherBatch = 48;
// Admitted as background requests.
constexpr std::uint8_t kRepairLane = 3;

bool provider_lost(const SourceError& error) {
  if (std::holds_alternative<SourceError::Gone>(error.v)) return true;
  const auto* provider = std::get_if<SourceError::Provider>(&error.v);
  return provider && provider->value.kind == orvel_source::FailureKind::NotFound;
}

// The faults that say the account cannot be reached now.
bool unreachable_now(const Fault& fault) {
  if (std::holds_alternative<Fault::Offline>(fault.v) || std::holds_alternative<Fault::AuthRequired>(fault.v))
    return true;
  const auto* provider = std::get_if<Fault::Provider>(&fault.v);
  return provider && provider->value.kind == orvel_source::FailureKind::Unavailable;
}

asio::awaitable<Result<RepairRead, Fault>> read_batch(std::shared_ptr<SourceOpener> opener, Remote remote,
                                                      std::filesystem::path profile,
                                                      std::vector<std::string> targets) {
  auto opening = opener->source(remote, profile);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Err(std::move(opened).error());
  RepairRead read;
  std::optional<Fault> failed;
  for (const auto& id : targets) {
    auto asking = (*opened)->compose_headers(id);
    auto headers = co_await std::move(asking);
    if (headers) {
      read.changes.emplace_back(orvel_source::Change::Headers{id, std::move(*headers)});
      continue;
    }
    if (provider_lost(headers.error())) {
      read.missing.push_back(id);
      continue;
    }
    // A failure after some reads only cuts the batch short.
    if (read.changes.empty() && read.missing.empty()) failed = Fault::from(headers.error());
    break;
  }
  auto closing = (*opened)->close();
  (void)co_await std::move(closing);
  if (failed) co_return Err(std::move(*failed));
  co_return read;
}

asio::awaitable<Done> repair_job(std::shared_ptr<SourceOpener> opener, Remote remote, std::filesystem::path profile,
                                 std::vector<std::string> targets, std::uint64_t task) {
  std::string account = remote.account;
  auto work = read_batch(std::move(opener), std::move(remote), std::move(profile), std::move(targets));
  auto lane = source_gmail::http::Lane::make(kRepairLane).run(std::move(work));
  auto outcome = co_await std::move(lane);
  co_return Done(Done::Repair{std::move(account), task, std::move(outcome)});
}

}  // namespace repair_messages

Result<void, Fault> Maintenance::repair(const std::string& account) {
  auto found = needs_.sync_runs().watches.find(account);
  if (found == needs_.sync_runs().watches.end()) return {};
  const Watch& watch = found->second;
  if (needs_.sync_runs().sync_tasks.contains(account) || watch.asked || watch.writing) return {};
  if (!owner_.settings().background || owner_.read().download_path.load() != NetworkPath::Unmetered) return {};
  if (needs_.views().warm_paused(account)) return {};
  if (!std::holds_alternative<SyncState::Idle>(watch.state.v)) return {};
  if (repairs_.contains(account)) return {};
  // What the person waits for goes first: a read they asked for, or any
  // read of the conversation they have open.
  const auto& open = needs_.views().open_reader();
  for (const auto& [at, fetch] : needs_.body_fetches().watches) {
    if (at.first.account != account) continue;
    if (!fetch.background || fetch.arrival) return {};
    if (open && at.first == open->first) return {};
  }

  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
  const std::uint64_t batch = google ? repair_messages::kGoogleBatch : repair_messages::kOtherBatch;
  auto targets = owner_.store().checkup().repair_targets(account, batch);
  if (!targets) return Err(orvel_store::to_fault(targets.error()));
  if (targets->empty()) return {};
  ORVEL_TRY_ASSIGN(auto where, needs_.remote(account));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  const std::uint64_t task = needs_.next_task();
  auto handle = owner_.jobs().spawn(rt->executor(),
                                    repair_messages::repair_job(needs_.sync_runs().opener(), std::move(where),
                                                                owner_.profile(), std::move(*targets), task));
  repairs_.insert_or_assign(account, std::make_pair(task, std::move(handle)));
  owner_.read().repairing.lock()->insert(account);
  needs_.accounts().notify_account(account);
  return {};
}

void Maintenance::cancel_repair(const std::string& account) {
  auto found = repairs_.find(account);
  if (found == repairs_.end()) return;
  found->second.second.abort();
  repairs_.erase(found);
  owner_.read().repairing.lock()->erase(account);
}

void Maintenance::finish_repair(Done::Repair& done) {
  const std::string& account = done.account;
  auto found = repairs_.find(account);
  if (found == repairs_.end() || found->second.first != done.task) return;
  repairs_.erase(found);
  owner_.read().repairing.lock()->erase(account);

  std::optional<Fault> fault;
  if (done.outcome) {
    const RepairRead& got = *done.outcome;
    Result<void, orvel_store::Error> stored;
    for (const auto& id : got.missing) {
      stored = owner_.store().checkup().signals_unavailable(account, id);
      if (!stored) break;
    }
    if (stored && !got.changes.empty())
      stored = owner_.store().intake().ingest_target(account, got.changes);
    if (!stored) {
      fault = orvel_store::to_fault(stored.error());
    } else {
      if (auto r = owner_.changed({account}, {}, Changed{.directory = true, .list = true, .whole_account = true});
          !r)
        log::note("change not announced", r.error());
      if (got.changes.size() + got.missing.size() > 0) {
        if (auto r = repair(account); !r) log::note("repair failed", r.error());
      }
    }
  } else {
    fault = done.outcome.error();
  }
  if (fault && repair_messages::unreachable_now(*fault)) needs_.pause_warm(account);
  needs_.accounts().notify_account(account);
}

}  // namespace orvel_engine::worker
