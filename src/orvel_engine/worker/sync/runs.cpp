// Head checks, and the hand-over of an account's queued writes and released
// sends. A run's start is start.cpp, its task task.cpp, its end end.cpp.

#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/owner_services.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_core::Err;
using orvel_core::Result;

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
