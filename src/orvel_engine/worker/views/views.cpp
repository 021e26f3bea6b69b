// Reading upkeep: bodies of new arrivals, stored images, attachment fetches,
// image prefetching and warm bodies. None keeps state in this build yet.

#include "orvel_engine/worker/views/views.hpp"

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

using orvel_core::Result;

void Worker::start_arrival_bodies() {}

void Worker::image_stored(const std::string& what) {
  // No new-mail notice waits for an image while none is held back.
  (void)what;
}

void Worker::resume_fetches() {}

void Worker::prefetch_images(bool on) { (void)on; }

void Worker::pause_warm(const std::string& account) { (void)account; }

void Worker::arrival_body_stored(std::uint64_t arrival, const orvel_api::list::Key& key, const std::string& message) {
  (void)arrival;
  (void)key;
  (void)message;
}

Result<void, Fault> Worker::restore_warm() { return {}; }

}  // namespace orvel_engine::worker
