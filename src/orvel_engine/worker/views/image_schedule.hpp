#pragma once

// Scheduling the remote-image downloads of candidate messages (images.cpp).
// Owner thread.

#include <set>
#include <string>
#include <vector>

#include "orvel_store/images.hpp"

namespace orvel_engine::worker {

class Worker;

// Starts the downloads of the candidates' remote images. A forced call
// (arrival handling) looks at every candidate, even one looked at before or
// of a paused account, and answers the addresses the caller may wait for: the
// allowed images not yet cached, downloaded now or not. An unforced call
// answers none.
std::set<std::string, std::less<>> schedule_images(Worker& w,
                                                   const std::vector<orvel_store::images::PrefetchCandidate>& candidates,
                                                   bool force);

}  // namespace orvel_engine::worker
