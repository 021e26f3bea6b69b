#pragma once

// What the owner shares with the two query threads: the routing facts the
// facade reads, the read-only stores the threads take, the account states and
// troubles the owner publishes, and the fresh-list reset requests the threads
// hand back to the owner. Every item carries its own lock or is atomic; no
// lock is held across a store call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "orvel_api/accounts.hpp"
#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/accounts_state.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/list.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/sync.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/engine.hpp"
#include "orvel_source/download.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker {
struct Push;
}

namespace orvel_engine::read {

// Two routing facts kept by the owner, read by the facade without a lock.
struct ReadFlags {
  std::atomic<bool> followups_present{true};  // FollowUps goes to the owner
  std::atomic<bool> arrivals_held{false};     // a waiting NewMail goes to the owner
};

// A message of a conversation, the key of its content state.
struct ContentKey {
  orvel_api::list::Key conversation;
  std::string message;
  bool operator==(const ContentKey&) const = default;
};

struct ContentKeyHash {
  std::size_t operator()(const ContentKey& k) const noexcept {
    const std::hash<std::string> h;
    std::size_t seed = h(k.conversation.account);
    seed ^= h(k.conversation.id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.message) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// One sample of a download's pace: when, and how many messages were done.
struct PaceSample {
  std::int64_t at_ms = 0;
  std::uint64_t done = 0;
};

// A pending-repair count and when it was read.
struct RepairCount {
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point read_at{};
};

struct Meta {
  explicit Meta(std::shared_ptr<ReadFlags> read_flags) : flags(std::move(read_flags)) {}

  template <class T>
  using Shared = orvel_core::task::Guarded<T, std::shared_mutex>;
  using StoreSlot = orvel_core::task::Guarded<std::optional<orvel_store::Store>>;
  using ById = std::less<>;

  std::shared_ptr<ReadFlags> flags;

  Shared<std::map<std::string, orvel_api::accounts::SyncState, ById>> sync_states;
  Shared<std::map<std::string, std::weak_ptr<orvel_source::download::Progress>, ById>> downloads;
  Shared<std::map<std::string, orvel_api::accounts::PrefetchStatus, ById>> prefetch;
  Shared<std::unordered_map<ContentKey, orvel_api::reader::ContentState, ContentKeyHash>> content_states;
  Shared<std::set<std::string, ById>> repairing;
  Shared<std::map<std::string, orvel_api::accounts::Trouble, ById>> troubles;
  Shared<std::map<std::string, RepairCount, ById>> repair_counts;
  Shared<std::map<std::string, std::deque<PaceSample>, ById>> pace;

  // The read-only stores of the background and the user-facing thread.
  StoreSlot bg_store;
  StoreSlot ui_store;
  StoreSlot& store_slot(bool ui) { return ui ? ui_store : bg_store; }

  std::atomic<std::uint64_t> fresh_generation{0};
  orvel_core::task::Guarded<std::optional<orvel_api::accounts::DirectoryPage>> directory_page;
  orvel_core::task::Guarded<std::optional<orvel_api::accounts::FailedSignIn>> failed_sign_in;
  Shared<std::set<std::string, ById>> paused_downloads;

  std::atomic<orvel_api::accounts::NetworkPath> network_path{orvel_api::accounts::NetworkPath::Unknown};
  std::atomic<orvel_api::accounts::NetworkPath> download_path{orvel_api::accounts::NetworkPath::Unknown};
  std::atomic<bool> download_anyway{false};

  // Fresh-list resets: the threads count requests, the owner counts resets.
  // One is pending exactly while fresh_done < fresh_requested.
  std::atomic<std::uint64_t> fresh_requested{0};
  std::atomic<std::uint64_t> fresh_done{0};
  orvel_core::task::Guarded<std::optional<std::string>> fresh_scope;
  orvel_core::task::Notify fresh_notify;

  // A query thread met the process's damage flag.
  std::atomic<bool> damaged{false};
};

// The body of one query thread (`ui` for orvel-queries-ui): answers the reads
// of its queue from the store of its slot until the stop item has come and
// everything queued is answered, or its queue or the event channel closes.
void run(orvel_core::task::Receiver<QueryItem> queue, orvel_core::task::Sender<worker::Push> push,
         orvel_core::task::UnboundedSender<orvel_api::answer::Event> events, WakeCallback wake,
         std::shared_ptr<Meta> meta, bool ui);

}  // namespace orvel_engine::read
