// Reading upkeep: image prefetching and warm bodies. None keeps state in
// this build yet.

#include "orvel_engine/worker/views/views.hpp"

#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

using orvel_core::Result;

void Worker::resume_fetches() {}

void Worker::prefetch_images(bool on) { (void)on; }

void Worker::pause_warm(const std::string& account) { (void)account; }

Result<void, Fault> Worker::restore_warm() { return {}; }

}  // namespace orvel_engine::worker
