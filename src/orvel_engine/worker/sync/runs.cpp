// Sync runs: starting one, its end when it failed, head checks, and the
// hand-over of an account's queued writes and released sends.

#include <algorithm>

#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/owner_services.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;

Result<void, Fault> Worker::start_sync(const std::string& account) {
  // Sync runs come with the sync engine; until then no account can start one.
  (void)account;
  return Err(Fault(Fault::Invalid{}));
}

void Worker::sync_end(const std::string& account, Fault fault) {
  auto it = sync_runs.watches.find(account);
  if (it == sync_runs.watches.end()) return;
  Watch& w = it->second;
  sync_runs.sync_tasks.erase(account);
  w.long_run = false;
  if (!w.trouble_since) w.trouble_since = orvel_core::time::now_ms();
  if (w.attempts < 255) ++w.attempts;
  // Back off by the base interval doubled per failure in a row, at most
  // 300 s; 30 s while a held send waits for the account.
  using namespace std::chrono;
  nanoseconds backoff = sync_runs.head_interval * (std::int64_t{1} << std::min<int>(w.attempts, 8));
  backoff = std::min<nanoseconds>(backoff, seconds(300));
  if (auto held = store.next_hold(account); held && *held)
    backoff = std::min<nanoseconds>(backoff, seconds(30));
  nanoseconds delay = backoff;
  if (const auto* limited = std::get_if<Fault::RateLimited>(&fault.v))
    delay = std::max<nanoseconds>(backoff, seconds(limited->value + 1));
  w.next_sync = steady_clock::now() + delay;
  const auto secs = duration_cast<seconds>(delay);
  w.state = SyncState(SyncState::Retry{std::move(fault),
                                       {static_cast<std::uint64_t>(secs.count()),
                                        static_cast<std::uint32_t>((delay - secs).count())}});
  notify_account(account);
}

Result<void, Fault> Worker::check_head(const std::string& account) {
  if (connectivity.network == NetworkPath::Offline) return Err(Fault(Fault::Offline{}));
  (void)account;
  return Err(Fault(Fault::Invalid{}));
}

Result<void, Fault> Worker::schedule_mail(const std::string& account) {
  sync_runs.head_watches.erase(account);
  if (sync_runs.sync_tasks.contains(account)) return {};
  if (auto r = start_sync(account); !r) sync_end(account, std::move(r).error());
  return {};
}

}  // namespace orvel_engine::worker
