// Arrival gates: a new-mail notice is held until the message can be shown
// whole (its body stored, and the remote images chosen for it), or until
// 2250 ms have passed since its gate opened. Everything here runs on the
// owner thread between the owner loop's awaits.

#include "orvel_engine/worker/upkeep/maintenance.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "orvel_api/list.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/arrivals.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/arrival_rows.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;
using std::chrono::steady_clock;

namespace {

constexpr std::int64_t kArrivalPage = 200;

}  // namespace

Result<void, Fault> Maintenance::prepare_arrivals() {
  if (!owner_.settings().prefetch) return {};
  arrival::Arrivals& a = arrivals_;
  for (;;) {
    auto feed = owner_.store().mail_facts().inbox_arrivals(a.cursor, kArrivalPage, false);
    if (!feed) return Err(orvel_store::to_fault(feed.error()));
    const Instant now = steady_clock::now();
    for (const auto& row : feed->rows) {
      if (!needs_.fetches(row.a)) continue;
      if (needs_.connectivity().network() == orvel_api::accounts::NetworkPath::Offline) continue;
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
  owner_.read().flags->arrivals_held.store(!a.gates.empty());
  needs_.start_arrival_bodies();
  return {};
}

void Maintenance::stop_waiting_for_images() {
  for (auto& [seq, gate] : arrivals_.gates)
    if (gate.images) gate.images->clear();
  release_arrivals();
}

void Maintenance::release_arrivals() {
  arrival::Arrivals& a = arrivals_;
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
  owner_.read().flags->arrivals_held.store(!a.gates.empty());
  auto feeds = std::exchange(a.waiting, {});
  for (auto& feed : feeds) {
    const bool held = std::any_of(feed.seqs.begin(), feed.seqs.end(),
                                  [&](std::int64_t seq) { return a.gates.contains(seq); });
    if (held) {
      a.waiting.push_back(std::move(feed));
      continue;
    }
    auto page = read::new_mail(owner_.store(), feed.after, feed.limit);
    if (!page) {
      owner_.reply(feed.id, Outcome(Err(std::move(page).error())));
      continue;
    }
    // Exactly the arrivals first read, with fresh contents, and the same
    // `last`, so that the client's next request goes on from the same point.
    std::erase_if(page->items, [&](const orvel_api::list::Arrival& item) { return !feed.seqs.contains(item.seq); });
    page->last = feed.last;
    owner_.reply(feed.id, Outcome(Answer(Answer::Arrivals{std::move(*page)})));
  }
}

std::optional<Instant> Maintenance::arrival_deadline() const {
  std::optional<Instant> earliest;
  for (const auto& [seq, gate] : arrivals_.gates) {
    const Instant due = gate.opened + arrival::kGateCap;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

}  // namespace orvel_engine::worker
