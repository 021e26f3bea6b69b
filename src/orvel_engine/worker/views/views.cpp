// Reading upkeep: image prefetching and warm bodies, and the pause of an
// account that cannot be reached.

#include "orvel_engine/worker/views/views.hpp"

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

using orvel_core::Result;

void Worker::resume_fetches() {}

void Worker::prefetch_images(bool on) { (void)on; }

void Worker::pause_warm(const std::string& account) {
  // Nothing is read ahead for the account until the pause is lifted.
  views.pause_warm(account);
  cancel_spec(account);
  cancel_repair(account);
  if (auto r = warm(account); !r) log::note("warm failed", r.error());
}

Result<void, Fault> Worker::restore_warm() { return {}; }

}  // namespace orvel_engine::worker
