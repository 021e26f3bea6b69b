// The draft and send timers: when the next provider save is due, and the
// sends put back in the queue when delivery stops.

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;

std::optional<Instant> Drafts::next_draft_due() const {
  if (needs_.connectivity().network() == NetworkPath::Offline) return std::nullopt;
  std::optional<Instant> out;
  for (const auto& [id, due] : drafting.draft_sync.due) {
    if (drafting.draft_sync.saving.contains(id)) continue;
    if (!out || due < *out) out = due;
  }
  return out;
}

void Drafts::withdraw_sends(const std::optional<std::string>& account) {
  for (auto& [id, sendoff] : drafting.take_sendoffs(account)) {
    std::uint8_t expected = 0;
    // Phase 1: the message is being handed over; the delivery decides.
    if (!sendoff.phase->compare_exchange_strong(expected, 2)) continue;
    if (auto r = owner_.store().owner_upkeep().requeue_send(id, orvel_core::time::now_ms()); !r)
      log::note("store: requeue_send failed", r.error());
  }
}

}  // namespace orvel_engine::worker
