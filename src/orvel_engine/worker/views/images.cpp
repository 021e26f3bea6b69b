// Image prefetch passes on the owner thread: a pass runs only while fetching
// ahead is allowed, the setting is on and the reported network is neither
// offline, metered nor constrained, and at most once per 250 ms unless forced.

#include <chrono>

#include "orvel_engine/worker/views/image_prefetch_state.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;

void Worker::prefetch_images(bool force) {
  if (!settings.prefetch || !prefetcher.auto_images()) return;
  const NetworkPath path = connectivity.reported_network();
  if (path == NetworkPath::Offline || path == NetworkPath::Metered || path == NetworkPath::Constrained) {
    prefetcher.cancel();
    return;
  }
  if (!prefetcher.begin_pass(force, std::chrono::steady_clock::now())) return;
  // The candidates and their downloads come with the image cache.
}

void Worker::set_auto_images(bool on) {
  prefetcher.set_auto_images(profile, on);
  if (on)
    prefetch_images(true);
  else
    stop_waiting_for_images();
}

}  // namespace orvel_engine::worker
