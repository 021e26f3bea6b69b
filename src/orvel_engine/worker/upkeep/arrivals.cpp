// Arrival gates: a new-mail notice is held until the message can be shown
// whole (its body stored, and the remote images chosen for it), or until
// 2250 ms have passed since its gate opened. Everything here runs on the
// owner thread between the owner loop's awaits.

#include "orvel_engine/worker/upkeep/arrivals.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "orvel_engine/log.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/worker/views/image_schedule.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/arrival_rows.hpp"
#include "orvel_store/arrivals.hpp"
#include "orvel_store/error.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using std::chrono::steady_clock;

namespace {

constexpr std::int64_t kArrivalPage = 200;
constexpr std::size_t kArrivalReads = 4;

}  // namespace

Result<void, Fault> Worker::prepare_arrivals() {
  if (!settings.prefetch) return {};
  arrival::Arrivals& a = arrivals;
  for (;;) {
    auto feed = store.inbox_arrivals(a.cursor, kArrivalPage, false);
    if (!feed) return Err(orvel_store::to_fault(feed.error()));
    const Instant now = steady_clock::now();
    for (const auto& row : feed->rows) {
      if (!mesh().fetches(row.a)) continue;
      if (connectivity.network() == orvel_api::accounts::NetworkPath::Offline) continue;
      a.gates.insert_or_assign(row.seq, arrival::Gate{std::nullopt, now});
      a.bodies.emplace_back(row.seq, orvel_api::list::Key{row.a, row.conversation}, row.entry);
    }
    if (feed->rows.size() == static_cast<std::size_t>(kArrivalPage) && feed->rows.back().seq < feed->newest) {
      a.cursor = feed->rows.back().seq;
      continue;
    }
    // Dropped rows are passed over all the same.
    a.cursor = feed->newest;
    break;
  }
  read->flags->arrivals_held.store(!a.gates.empty());
  start_arrival_bodies();
  return {};
}

void Worker::start_arrival_bodies() {
  arrival::Arrivals& a = arrivals;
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
  const auto gate = arrivals.gates.find(static_cast<std::int64_t>(arrival));
  if (gate == arrivals.gates.end()) {
    release_arrivals();
    return;
  }
  auto complete = orvel_store::arrivals::body_complete(store.connection(), key.account, key.id, message);
  if (!complete) {
    log::note("check arrival body", complete.error());
    release_arrivals();
    return;
  }
  if (*complete) gate->second.images = std::move(images);
  release_arrivals();
}

void Worker::image_stored(const std::string& what) {
  for (auto& [seq, gate] : arrivals.gates) {
    if (gate.images) {
      if (auto found = gate.images->find(what); found != gate.images->end()) gate.images->erase(found);
    }
  }
  release_arrivals();
}

void Worker::stop_waiting_for_images() {
  for (auto& [seq, gate] : arrivals.gates)
    if (gate.images) gate.images->clear();
  release_arrivals();
}

void Worker::release_arrivals() {
  arrival::Arrivals& a = arrivals;
  const Instant now = steady_clock::now();
  const bool metrics = std::getenv("ORVEL_METRICS") != nullptr;
  for (auto it = a.gates.begin(); it != a.gates.end();) {
    const auto age = now - it->second.opened;
    const bool ready = it->second.ready();
    if (!ready && age < arrival::kGateCap) {
      ++it;
      continue;
    }
    if (metrics) {
      std::cerr << "orvel: arrival " << it->first << ' ' << (ready ? "ready" : "notify cap") << " in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(age).count() << "ms\n";
    }
    it = a.gates.erase(it);
  }
  read->flags->arrivals_held.store(!a.gates.empty());
  auto feeds = std::exchange(a.waiting, {});
  for (auto& feed : feeds) {
    const bool held = std::any_of(feed.seqs.begin(), feed.seqs.end(),
                                  [&](std::int64_t seq) { return a.gates.contains(seq); });
    if (held) {
      a.waiting.push_back(std::move(feed));
      continue;
    }
    auto page = read::new_mail(store, feed.after, feed.limit);
    if (!page) {
      reply(feed.id, Outcome(Err(std::move(page).error())));
      continue;
    }
    // Exactly the arrivals first read, with fresh contents, and the same
    // `last`, so that the client's next request goes on from the same point.
    std::erase_if(page->items, [&](const orvel_api::list::Arrival& item) { return !feed.seqs.contains(item.seq); });
    page->last = feed.last;
    reply(feed.id, Outcome(Answer(Answer::Arrivals{std::move(*page)})));
  }
}

std::optional<Instant> Worker::arrival_deadline() const {
  std::optional<Instant> earliest;
  for (const auto& [seq, gate] : arrivals.gates) {
    const Instant due = gate.opened + arrival::kGateCap;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

bool Worker::notification_feed(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                               const orvel_api::list::ArrivalPage& page) {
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
