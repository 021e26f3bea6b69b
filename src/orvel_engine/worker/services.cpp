// The worker operations of the owner's timers that belong to no one feature:
// disk space and the idle compaction. (Each feature folder holds its own
// timer operations.)

#include <atomic>

#include "orvel_api/state.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/health/checkup.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

// When the disk was last probed, process-wide like the disk-full flag.
std::atomic<std::int64_t> SPACE_CHECKED_MS{0};
constexpr std::int64_t kProbeSpacingMs = 9'999;

}  // namespace

Result<void, Fault> Worker::space_ok() {
  const std::int64_t now = orvel_core::time::now_ms();
  const std::int64_t last = SPACE_CHECKED_MS.load();
  if (orvel_api::state::DISK_FULL.load() || now - last > kProbeSpacingMs) {
    SPACE_CHECKED_MS.store(now);
    orvel_api::state::DISK_FULL.store(!orvel_store::space_probe(profile));
  }
  if (orvel_api::state::DISK_FULL.load()) return Err(Fault(Fault::Storage{}));
  return {};
}

void Worker::idle_compact() {
  if (idle_compacted) return;
  if (!sync().runs().sync_tasks.empty()) return;
  auto backlog = store.searcher().search_backlog();
  if (!backlog || *backlog > 0 || orvel_api::state::DISK_FULL.load()) return;
  idle_compacted = true;
  auto space = store.checkup().free_space();
  if (!space) return;
  if (!orvel_store::owner_services::compaction_worthwhile(*space)) return;
  if (auto r = store.checkup().compact(); !r) log::note("store: compact failed", r.error());
}

}  // namespace orvel_engine::worker
