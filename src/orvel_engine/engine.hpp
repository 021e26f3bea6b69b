#pragma once

// The one way a host reaches the mail engine. `Engine::start` makes every
// queue and broadcast the engine uses and starts the owner thread; the host
// then submits commands (numbered, routed to one of three bounded queues) and
// reads what comes back with `try_event`, which never waits. The host's wake
// callback tells it when there is something to read, at most once between two
// reads. The facade keeps no engine state beyond the queue ends, the ids still
// unanswered and two flags.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "orvel_api/accounts_signin.hpp"
#include "orvel_api/answer/answer.hpp"
#include "orvel_api/answer/notice.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/command/kinds.hpp"
#include "orvel_api/fault.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_api/profile.hpp"
#include "orvel_api/reader_progress.hpp"
#include "orvel_core/result.hpp"
#include "orvel_core/task/broadcast.hpp"
#include "orvel_core/task/channel.hpp"
#include "orvel_core/task/guarded.hpp"
#include "orvel_core/task/watch.hpp"
#include "orvel_engine/api.hpp"
#include "orvel_engine/mesh/handle.hpp"

namespace orvel_engine {

// The host's wake callback as the engine calls it: shared by the owner thread
// and everything it starts; calls the host only when no wake is pending since
// the host's last read.
using WakeCallback = std::function<void()>;

// Where the owner reports repair progress. Clones share the broadcast and the
// last value, which holds Repairing while a repair runs and nothing otherwise.
class RepairSignal {
 public:
  using Progress = orvel_api::profile::RepairProgress;

  explicit RepairSignal(orvel_core::task::BroadcastSender<Progress> sender);

  // Receivers reached; 0 when nobody listened.
  std::size_t send(Progress progress) const;
  orvel_core::task::BroadcastReceiver<Progress> subscribe() const;
  std::optional<Progress> last() const;

 private:
  mutable orvel_core::task::BroadcastSender<Progress> sender_;
  std::shared_ptr<orvel_core::task::Guarded<std::optional<Progress>>> last_;
};

// One command for the owner and who asked, under an optional request key.
struct OwnerItem {
  std::uint64_t id = 0;
  orvel_api::command::Command command;
  api::Asker asker = api::Asker::Local;
  std::optional<api::RequestKey> key;
};

// One read for a query thread; the empty item tells the thread to end.
using QueryItem = std::optional<std::pair<std::uint64_t, orvel_api::command::Command>>;

inline constexpr std::size_t kQueueSize = 16;
inline constexpr std::size_t kPendingLimit = 16;
inline constexpr std::size_t kNoticeCapacity = 128;
inline constexpr std::size_t kCheckCapacity = 128;
inline constexpr std::size_t kOutgoingCapacity = 128;
inline constexpr std::size_t kTransferCapacity = 512;
inline constexpr std::size_t kSignInCapacity = 128;
inline constexpr std::size_t kDraftCapacity = 512;
inline constexpr std::size_t kRepairCapacity = 16;

// Which queue a command goes to.
using Route = orvel_api::command::Lane;

namespace read {
struct ReadFlags;
}

// The queue of `command`: its kind's lane, turned by its payload and the
// two routing facts the worker keeps.
Route route(const orvel_api::command::Command& command, const read::ReadFlags& flags);

class Engine {
 public:
  using Fault = orvel_api::fault::Fault;
  using Event = orvel_api::answer::Event;
  template <class T>
  using Receiver = orvel_core::task::BroadcastReceiver<T>;

  // Starts the owner thread; Closed when it cannot be started.
  static orvel_core::Result<std::unique_ptr<Engine>, Fault> start(api::Options options,
                                                                 std::function<void()> wake);

  ~Engine();  // asks the engine to stop; does not wait
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The request id, or Full / Closed; a refused command is dropped.
  orvel_core::Result<std::uint64_t, Fault> submit_keyed(orvel_api::command::Command command,
                                                        api::Asker asker,
                                                        std::optional<api::RequestKey> key);
  orvel_core::Result<std::uint64_t, Fault> submit(orvel_api::command::Command command);

  // The next event, or nothing; never waits.
  std::optional<Event> try_event();

  Receiver<orvel_api::reader::CheckProgress> subscribe_send_checks() const;
  Receiver<orvel_api::mail::OutgoingChange> subscribe_outgoing() const;
  Receiver<orvel_api::reader::TransferProgress> subscribe_transfers() const;
  Receiver<orvel_api::accounts::SignInProgress> subscribe_sign_in() const;
  Receiver<orvel_api::reader::DraftChange> subscribe_drafts() const;
  // Also gets Repairing at once when a repair is under way.
  Receiver<orvel_api::profile::RepairProgress> subscribe_repair() const;

  mesh::MeshHandle mesh() const;

  // Whether the engine has stopped within `limit`.
  bool stop_within(std::chrono::nanoseconds limit);
  // Stops the engine and waits for the owner thread without limit.
  static void join(std::unique_ptr<Engine> engine);

  // The two routing facts, shared with the worker.
  const read::ReadFlags& read_flags() const { return *flags_; }

 private:
  struct Parts;
  explicit Engine(Parts&& parts);
  void ask_stop();
  void join_owner();

  orvel_core::task::Sender<QueryItem> ui_;
  orvel_core::task::Sender<QueryItem> bg_;
  orvel_core::task::UnboundedReceiver<Event> events_;
  orvel_core::task::Sender<OwnerItem> owner_;
  std::shared_ptr<read::ReadFlags> flags_;
  Receiver<orvel_api::answer::Notice> notices_;
  orvel_core::task::BroadcastSender<orvel_api::reader::CheckProgress> checks_;
  orvel_core::task::BroadcastSender<orvel_api::mail::OutgoingChange> outgoing_;
  orvel_core::task::BroadcastSender<orvel_api::reader::TransferProgress> transfers_;
  orvel_core::task::BroadcastSender<orvel_api::accounts::SignInProgress> sign_in_;
  orvel_core::task::BroadcastSender<orvel_api::reader::DraftChange> drafts_;
  RepairSignal repair_;
  orvel_core::task::WatchSender<bool> stop_;
  std::shared_ptr<std::atomic<bool>> wake_pending_;
  mesh::MeshHandle mesh_;
  std::optional<std::thread> owner_thread_;
  std::shared_ptr<std::atomic<bool>> owner_finished_;
  std::set<std::uint64_t> pending_;
  std::uint64_t last_id_ = 0;
  bool stopped_ = false;
  bool stop_reported_ = false;
};

}  // namespace orvel_engine
