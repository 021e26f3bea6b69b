// The draft and send timers: the provider saves due, the clean-ups, and the
// sends put back in the queue when delivery stops.

#include <algorithm>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/owner_services.hpp"
#include "orvel_store/owner_upkeep.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_core::Result;

Result<bool, Fault> Worker::clean_drafts_for(const std::string& account) {
  // Deleting provider draft copies needs the provider draft code; none starts.
  (void)account;
  return false;
}

std::optional<Instant> Worker::next_draft_due() const {
  if (connectivity.network() == NetworkPath::Offline) return std::nullopt;
  std::optional<Instant> out;
  for (const auto& [id, due] : drafting.draft_sync.due) {
    if (drafting.draft_sync.saving.contains(id)) continue;
    if (!out || due < *out) out = due;
  }
  return out;
}

void Worker::drafts_tick() {
  // A due draft's server save needs the provider draft code; the draft
  // stays in the store and is saved by a later run.
  const Instant now = std::chrono::steady_clock::now();
  std::erase_if(drafting.draft_sync.due, [&](const auto& entry) {
    return entry.second <= now && !drafting.draft_sync.saving.contains(entry.first);
  });
}

void Worker::resume_drafts() {}

void Worker::withdraw_sends(const std::optional<std::string>& account) {
  for (auto& [id, sendoff] : drafting.take_sendoffs(account)) {
    std::uint8_t expected = 0;
    // Phase 1: the message is being handed over; the delivery decides.
    if (!sendoff.phase->compare_exchange_strong(expected, 2)) continue;
    if (auto r = store.requeue_send(id, orvel_core::time::now_ms()); !r)
      log::note("store: requeue_send failed", r.error());
  }
}

}  // namespace orvel_engine::worker
