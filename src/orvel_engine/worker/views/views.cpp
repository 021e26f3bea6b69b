// Reading upkeep: the parts of outgoing files fetched again at start.

#include "orvel_engine/worker/views/views.hpp"

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

void Worker::resume_fetches() {}

}  // namespace orvel_engine::worker
