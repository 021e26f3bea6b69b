// A new-mail feed held while its arrivals are gated (arrival_gates.cpp holds
// the gates; views/arrival_reads.cpp reads the bodies they wait for). Runs on
// the owner thread between the owner loop's awaits.

#include "orvel_engine/worker/upkeep/arrivals.hpp"

#include <algorithm>

#include "orvel_engine/worker/upkeep/maintenance.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::worker {

bool Worker::notification_feed(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                               const orvel_api::list::ArrivalPage& page) {
  arrival::Arrivals& arrivals = upkeep().arrivals();
  if (page.items.empty() || arrivals.gates.empty()) return false;
  const bool gated = std::any_of(page.items.begin(), page.items.end(),
                                 [&](const orvel_api::list::Arrival& item) { return arrivals.gates.contains(item.seq); });
  if (!gated) return false;
  arrival::WaitingFeed feed{id, after, limit, page.last, {}};
  for (const auto& item : page.items) feed.seqs.insert(item.seq);
  arrivals.waiting.push_back(std::move(feed));
  return true;
}

}  // namespace orvel_engine::worker
