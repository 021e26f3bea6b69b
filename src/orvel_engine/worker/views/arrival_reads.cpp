// The bodies new-mail arrivals wait for: queued a few at a time, and once a
// body is stored the remote images its notice waits for are chosen and
// scheduled; each image stored lets the waiting notices go sooner. The
// gates themselves are upkeep/arrivals.cpp's. Owner thread.

#include <set>
#include <string>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
#include "orvel_store/arrivals.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/images.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

namespace arrival_reads {

// At most this many arrival bodies are read at once.
constexpr std::size_t kArrivalReads = 4;

}  // namespace arrival_reads

void Viewer::start_arrival_bodies() {
  arrival::Arrivals& a = needs_.arrivals();
  BodyReader& bodies = needs_.bodies();
  while (!a.bodies.empty()) {
    std::size_t pending = 0;
    for (const auto& [at, watch] : bodies.fetches().watches)
      if (watch.arrival) ++pending;
    if (pending >= arrival_reads::kArrivalReads) return;
    auto [seq, key, message] = std::move(a.bodies.front());
    a.bodies.pop_front();
    if (!needs_.sync_runs().watches.contains(key.account) || !needs_.fetches(key.account)) continue;
    if (auto r = bodies.queue_single_body(0, key, message, false, kBodyCap, static_cast<std::uint64_t>(seq)); !r) {
      log::note("arrival body unavailable", r.error());
      continue;
    }
    // Nothing had to be fetched: the body is as complete as it gets.
    if (!bodies.fetches().watches.contains(MessageKey{key, message}))
      arrival_body_stored(static_cast<std::uint64_t>(seq), key, message);
  }
}

void Viewer::arrival_body_stored(std::uint64_t arrival, const orvel_api::list::Key& key, const std::string& message) {
  // The remote images to wait for: those the image prefetcher may fetch for
  // the message and has not stored yet.
  std::set<std::string, std::less<>> images;
  const auto path = needs_.connectivity().reported_network();
  if (owner_.settings().prefetch && prefetcher_.auto_images() &&
      (path == orvel_api::accounts::NetworkPath::Unknown || path == orvel_api::accounts::NetworkPath::Unmetered)) {
    auto candidates = orvel_store::images::arrival_image_candidate(owner_.store().connection(), key.account, message);
    if (!candidates) {
      log::note("arrival images unavailable", orvel_store::to_fault(candidates.error()));
      return;
    }
    images = schedule_images(*candidates, true);
  }
  arrival::Arrivals& arrivals = needs_.arrivals();
  const auto gate = arrivals.gates.find(static_cast<std::int64_t>(arrival));
  if (gate == arrivals.gates.end()) {
    needs_.release_arrivals();
    return;
  }
  auto complete = orvel_store::arrivals::body_complete(owner_.store().connection(), key.account, key.id, message);
  if (!complete) {
    log::note("check arrival body", complete.error());
    needs_.release_arrivals();
    return;
  }
  if (*complete) gate->second.images = std::move(images);
  needs_.release_arrivals();
}

void Viewer::image_stored(const std::string& what) {
  for (auto& [seq, gate] : needs_.arrivals().gates) {
    if (gate.images) {
      if (auto found = gate.images->find(what); found != gate.images->end()) gate.images->erase(found);
    }
  }
  needs_.release_arrivals();
}

}  // namespace orvel_engine::worker
