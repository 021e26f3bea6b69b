#pragma once

// Drafts and sending: the provider copies of drafts waiting to be saved or
// cleaned up, the submissions handed to delivery and their progress. The
// handlers (where a draft's provider copy stands, why an outgoing message
// waits, the draft ticks, withdrawing sends) are in this folder. Owner thread
// only, except the progress table and a send-off's phase, which a delivery
// writes from its own task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "orvel_engine/worker/drafts/outfiles.hpp"

namespace orvel_engine::worker {

namespace submission {
// A submission handed to delivery. The phase moves by compare-and-swap from
// 0: to 1 by the delivery just before it hands the message over, to 2 by a
// withdrawal; exactly one of them wins.
struct Sendoff {
  std::shared_ptr<std::atomic<std::uint8_t>> phase = std::make_shared<std::atomic<std::uint8_t>>(0);
};
}  // namespace submission

// Where the provider copy of an account's drafts is written from.
struct DraftPlace {
  struct Local {};     // not from this computer
  struct Off {         // not at all, for `reason`
    std::string reason;
  };
  struct Provider {};  // at the provider, by this computer
  std::variant<Local, Off, Provider> v;
};

namespace draft_sync {
// Drafts whose server copy is to be saved, and the saves running.
struct DraftSync {
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> due;
  std::set<std::string, std::less<>> saving;
};
}  // namespace draft_sync

struct Drafting {
  draft_sync::DraftSync draft_sync;
  std::set<std::string, std::less<>> draft_cleaning;  // accounts whose provider drafts are being cleaned
  std::map<std::int64_t, std::pair<std::string, submission::Sendoff>> sendoffs;  // by submission id
  std::shared_ptr<outfiles::SendingTable> sending = std::make_shared<outfiles::SendingTable>();
};

}  // namespace orvel_engine::worker
