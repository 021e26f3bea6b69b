#pragma once

// What the owner shares with the two query threads: the routing facts the
// facade reads, the read-only stores the threads take, the account states and
// troubles the owner publishes, and the fresh-list reset requests the threads
// hand back to the owner. Every item carries its own lock or is atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/accounts_state.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {
struct Push;
}

namespace orvel_engine::read {

// Two routing facts kept by the worker, read by the facade without a lock.
struct ReadFlags {
  std::atomic<bool> follow_ups{true};         // FollowUps goes to the owner
  std::atomic<bool> holding_arrivals{false};  // NewMail for a notification goes to the owner
};

struct Meta {
  explicit Meta(std::shared_ptr<ReadFlags> read_flags) : flags(std::move(read_flags)) {}

  std::shared_ptr<ReadFlags> flags;

  // The read-only stores of the user-facing (0) and the background (1) thread.
  using Slot = orvel_core::task::Guarded<std::optional<orvel_store::Store>>;
  std::array<Slot, 2> slots;

  orvel_core::task::Guarded<std::map<std::string, orvel_api::accounts::SyncState, std::less<>>, std::shared_mutex>
      account_states;
  orvel_core::task::Guarded<std::map<std::string, orvel_api::accounts::Trouble, std::less<>>, std::shared_mutex>
      account_troubles;

  std::atomic<orvel_api::accounts::NetworkPath> forced_network{orvel_api::accounts::NetworkPath::Unknown};
  std::atomic<orvel_api::accounts::NetworkPath> network{orvel_api::accounts::NetworkPath::Unknown};

  orvel_core::task::Guarded<std::optional<orvel_api::accounts::FailedSignIn>> failed_sign_in;

  // Fresh-list resets: the threads count requests, the owner counts resets.
  std::atomic<std::uint64_t> reset_requests{0};
  std::atomic<std::uint64_t> resets_done{0};
  orvel_core::task::Guarded<std::optional<std::string>> requested_scope;
  orvel_core::task::Notify owner_notification;

  // A query thread met the process's damage flag.
  std::atomic<bool> damaged{false};
};

// The body of one query thread: serves reads in order from the store of its
// slot until its queue closes or it takes the empty item.
void run(orvel_core::task::Receiver<QueryItem> queue,
         orvel_core::task::UnboundedSender<orvel_api::answer::Event> events,
         orvel_core::time::LocalClock clock, orvel_core::task::Sender<worker::Push> push,
         WakeCallback wake, std::shared_ptr<Meta> meta, bool user_facing);

// One read command answered from `store`.
orvel_core::Result<orvel_api::answer::Answer, orvel_api::fault::Fault> answer(
    orvel_store::Store& store, const orvel_api::command::Command& command,
    const orvel_core::time::LocalClock& clock);

}  // namespace orvel_engine::read
