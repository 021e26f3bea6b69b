// What the arrival gates wait for (arrival_gates.cpp holds the gates): the
// bodies of gated arrivals asked for, a stored body and its chosen images
// settling its gate, and a new-mail feed held while its arrivals are gated.
// Everything here runs on the owner thread between the owner loop's awaits.

#include "orvel_engine/worker/upkeep/arrivals.hpp"

#include <algorithm>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/views/image_schedule.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/arrival_rows.hpp"
#include "orvel_store/arrivals.hpp"
#include "orvel_store/error.hpp"

namespace orvel_engine::worker {

namespace {

constexpr std::size_t kArrivalReads = 4;

}  // namespace

void Worker::start_arrival_bodies() {
  arrival::Arrivals& a = upkeep().arrivals();
  while (!a.bodies.empty()) {
    std::size_t pending = 0;
    for (const auto& [at, watch] : body_fetches.watches)
      if (watch.arrival) ++pending;
    if (pending >= kArrivalReads) return;
    auto [seq, key, message] = std::move(a.bodies.front());
    a.bodies.pop_front();
    if (!sync().runs().watches.contains(key.account) || !mesh().fetches(key.account)) continue;
    if (auto r = queue_single_body(0, key, message, false, kBodyCap, static_cast<std::uint64_t>(seq)); !r) {
      log::note("arrival body unavailable", r.error());
      continue;
    }
    // Nothing had to be fetched: the body is as complete as it gets.
    if (!body_fetches.watches.contains(MessageKey{key, message}))
      arrival_body_stored(static_cast<std::uint64_t>(seq), key, message);
  }
}

void Worker::arrival_body_stored(std::uint64_t arrival, const orvel_api::list::Key& key, const std::string& message) {
  // The remote images to wait for: those the image prefetcher may fetch for
  // the message and has not stored yet.
  std::set<std::string, std::less<>> images;
  const auto path = connectivity.reported_network();
  if (settings.prefetch && prefetcher.auto_images() &&
      (path == orvel_api::accounts::NetworkPath::Unknown || path == orvel_api::accounts::NetworkPath::Unmetered)) {
    auto candidates = orvel_store::images::arrival_image_candidate(store.connection(), key.account, message);
    if (!candidates) {
      log::note("arrival images unavailable", orvel_store::to_fault(candidates.error()));
      return;
    }
    images = schedule_images(*this, *candidates, true);
  }
  auto& gates = upkeep().arrivals().gates;
  const auto gate = gates.find(static_cast<std::int64_t>(arrival));
  if (gate == gates.end()) {
    upkeep().release_arrivals();
    return;
  }
  auto complete = orvel_store::arrivals::body_complete(store.connection(), key.account, key.id, message);
  if (!complete) {
    log::note("check arrival body", complete.error());
    upkeep().release_arrivals();
    return;
  }
  if (*complete) gate->second.images = std::move(images);
  upkeep().release_arrivals();
}

void Worker::image_stored(const std::string& what) {
  for (auto& [seq, gate] : upkeep().arrivals().gates) {
    if (gate.images) {
      if (auto found = gate.images->find(what); found != gate.images->end()) gate.images->erase(found);
    }
  }
  upkeep().release_arrivals();
}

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
