#include "orvel_engine/engine.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/inputs.hpp"

namespace orvel_engine {

namespace task = orvel_core::task;
namespace cmd = orvel_api::command;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::Err;

// ---- repair signal ----

RepairSignal::RepairSignal(task::BroadcastSender<Progress> sender)
    : sender_(std::move(sender)), last_(std::make_shared<orvel_core::task::Guarded<std::optional<Progress>>>()) {}

std::size_t RepairSignal::send(Progress progress) const {
  {
    auto last = last_->lock();
    if (std::holds_alternative<Progress::Repairing>(progress.v))
      *last = progress;
    else
      last->reset();
  }
  return sender_.send(std::move(progress));
}

task::BroadcastReceiver<RepairSignal::Progress> RepairSignal::subscribe() const { return sender_.subscribe(); }

std::optional<RepairSignal::Progress> RepairSignal::last() const {
  return *last_->lock();
}

// ---- routing ----

Route route(const cmd::Command& command, const read::ReadFlags& flags) {
  const cmd::KindRow& row = cmd::row_of(command);
  bool flagged = true;
  if (row.turn == cmd::Turn::ArrivalsHeld) flagged = flags.arrivals_held.load();
  if (row.turn == cmd::Turn::FollowUpsPresent) flagged = flags.followups_present.load();
  return flagged && cmd::payload_turns(command) ? cmd::turned_lane(row.turn) : row.lane;
}

// ---- the engine ----

struct Engine::Parts {
  task::Sender<QueryItem> ui;
  task::Sender<QueryItem> bg;
  task::UnboundedReceiver<Event> events;
  task::Sender<OwnerItem> owner;
  std::shared_ptr<read::ReadFlags> flags;
  task::BroadcastReceiver<orvel_api::answer::Notice> notices;
  task::BroadcastSender<orvel_api::reader::CheckProgress> checks;
  task::BroadcastSender<orvel_api::mail::OutgoingChange> outgoing;
  task::BroadcastSender<orvel_api::reader::TransferProgress> transfers;
  task::BroadcastSender<orvel_api::accounts::SignInProgress> sign_in;
  task::BroadcastSender<orvel_api::reader::DraftChange> drafts;
  RepairSignal repair;
  task::WatchSender<bool> stop;
  std::shared_ptr<std::atomic<bool>> wake_pending;
  mesh::MeshHandle mesh;
};

Engine::Engine(Parts&& p)
    : ui_(std::move(p.ui)),
      bg_(std::move(p.bg)),
      events_(std::move(p.events)),
      owner_(std::move(p.owner)),
      flags_(std::move(p.flags)),
      notices_(std::move(p.notices)),
      checks_(std::move(p.checks)),
      outgoing_(std::move(p.outgoing)),
      transfers_(std::move(p.transfers)),
      sign_in_(std::move(p.sign_in)),
      drafts_(std::move(p.drafts)),
      repair_(std::move(p.repair)),
      stop_(std::move(p.stop)),
      wake_pending_(std::move(p.wake_pending)),
      mesh_(std::move(p.mesh)),
      owner_finished_(std::make_shared<std::atomic<bool>>(false)) {}

orvel_core::Result<std::unique_ptr<Engine>, Fault> Engine::start(api::Options options,
                                                                 std::function<void()> host_wake) {
  auto [owner_tx, owner_rx] = task::channel<OwnerItem>(kQueueSize);
  auto [event_tx, event_rx] = task::unbounded_channel<Event>();
  auto [ui_tx, ui_rx] = task::channel<QueryItem>(kQueueSize);
  auto [bg_tx, bg_rx] = task::channel<QueryItem>(kQueueSize);
  auto [notice_tx, notice_rx] = task::broadcast<orvel_api::answer::Notice>(kNoticeCapacity);
  // The facade keeps one sender of each progress broadcast; the first
  // receivers go at once, so what is sent before a host subscribes is lost.
  auto checks = task::broadcast<orvel_api::reader::CheckProgress>(kCheckCapacity).first;
  auto outgoing = task::broadcast<orvel_api::mail::OutgoingChange>(kOutgoingCapacity).first;
  auto transfers = task::broadcast<orvel_api::reader::TransferProgress>(kTransferCapacity).first;
  auto sign_in = task::broadcast<orvel_api::accounts::SignInProgress>(kSignInCapacity).first;
  auto drafts = task::broadcast<orvel_api::reader::DraftChange>(kDraftCapacity).first;
  RepairSignal repair(task::broadcast<orvel_api::profile::RepairProgress>(kRepairCapacity).first);

  auto [stop_tx, stop_rx] = task::watch<bool>(false);
  auto wake_pending = std::make_shared<std::atomic<bool>>(false);

  auto [mesh_tx, mesh_rx] = task::channel<mesh::Ask>(mesh::kMeshQueue);
  auto told = std::make_shared<mesh::Told>();
  auto flags = std::make_shared<read::ReadFlags>();
  std::optional<task::Sender<mesh::Ask>> asks;
  if (options.peers) asks.emplace(std::move(mesh_tx));
  else { auto gone = std::move(mesh_tx); }
  mesh::MeshHandle handle(told, std::move(asks));

  WakeCallback wake = [host = std::move(host_wake), pending = wake_pending] {
    if (!pending->exchange(true, std::memory_order_seq_cst) && host) host();
  };

  worker::Inputs inputs{std::move(options),  std::move(owner_rx), std::move(stop_rx),
                        event_tx,            notice_tx,           wake,
                        ui_tx,               std::move(ui_rx),    bg_tx,
                        std::move(bg_rx),    outgoing,            checks,
                        transfers,           sign_in,             drafts,
                        repair,              std::move(mesh_rx),  told,
                        flags};

  Parts parts{std::move(ui_tx), std::move(bg_tx),    std::move(event_rx), std::move(owner_tx),
              flags,            std::move(notice_rx), std::move(checks),   std::move(outgoing),
              std::move(transfers), std::move(sign_in), std::move(drafts), std::move(repair),
              std::move(stop_tx), std::move(wake_pending), std::move(handle)};
  std::unique_ptr<Engine> engine(new Engine(std::move(parts)));

  // Everything the owner thread needs moves into its body; the facade's
  // own ends stay here.
  auto finished = engine->owner_finished_;
  auto body = [in = std::move(inputs), events = std::move(event_tx), wake, finished]() mutable {
    pthread_setname_np(pthread_self(), "orvel-owner");
    struct Mark {
      std::shared_ptr<std::atomic<bool>> f;
      ~Mark() { f->store(true); }
    } mark{finished};
    // A failure inside the owner's body other than its result ends the
    // thread without events; the host then finds the event queue closed.
    try {
      auto result = worker::run(std::move(in));
      if (!result) {
        if (events.send(Event(Event::Failed{std::move(result.error())}))) wake();
      }
      if (events.send(Event(Event::Stopped{}))) wake();
    } catch (...) {
    }
    auto gone = std::move(events);
  };
  try {
    engine->owner_thread_.emplace(std::move(body));
  } catch (const std::system_error&) {
    return Err(Fault(Fault::Closed{}));
  }
  return engine;
}

Engine::~Engine() {
  ask_stop();
  // Once the owner has said it stopped it only lets go of its last ends, so
  // it is waited for; an owner still at work is left to finish alone.
  if (stopped_) join_owner();
  if (owner_thread_ && owner_thread_->joinable()) owner_thread_->detach();
}

void Engine::ask_stop() { stop_.send(true); }

orvel_core::Result<std::uint64_t, Fault> Engine::submit(cmd::Command command) {
  return submit_keyed(std::move(command), api::Asker::Local, std::nullopt);
}

orvel_core::Result<std::uint64_t, Fault> Engine::submit_keyed(cmd::Command command, api::Asker asker,
                                                              std::optional<api::RequestKey> key) {
  if (stopped_) return Err(Fault(Fault::Closed{}));
  if (stop_.borrow()) return Err(Fault(Fault::Closed{}));
  if (pending_.size() >= kPendingLimit) return Err(Fault(Fault::Full{}));
  const std::uint64_t id = ++last_id_;
  const Route where = route(command, *flags_);
  auto refused = [](task::TrySendKind kind) {
    return kind == task::TrySendKind::Full ? Fault(Fault::Full{}) : Fault(Fault::Closed{});
  };
  if (where == Route::Owner) {
    auto r = owner_.try_send(OwnerItem{id, std::move(command), asker, std::move(key)});
    if (!r) return Err(refused(r.error().kind));
  } else {
    auto& queue = where == Route::UserFacing ? ui_ : bg_;
    auto r = queue.try_send(QueryItem(std::in_place, id, std::move(command)));
    if (!r) return Err(refused(r.error().kind));
  }
  pending_.insert(id);
  return id;
}

std::optional<Event> Engine::try_event() {
  wake_pending_->store(false);
  if (!stopped_) {
    auto e = events_.try_recv();
    if (e) {
      Event event = std::move(*e);
      if (!event.is_stopped()) {
        if (const auto* reply = std::get_if<Event::Reply>(&event.v)) pending_.erase(reply->id);
        return event;
      }
      stopped_ = true;
    } else if (e.error() == task::TryRecvError::Disconnected) {
      stopped_ = true;
    }
  }
  if (!stopped_) {
    auto n = notices_.try_recv();
    if (n) return Event(Event::Notice{std::move(*n)});
    if (n.error().kind == task::RecvErrorKind::Lagged) {
      const std::uint64_t skipped = notices_.skip_to_newest();
      return Event(Event::Missed{n.error().missed + skipped});
    }
    return std::nullopt;
  }
  if (!pending_.empty()) {
    const std::uint64_t id = *pending_.begin();
    pending_.erase(pending_.begin());
    return Event(Event::Reply{id, Err(Fault(Fault::Closed{}))});
  }
  if (!stop_reported_) {
    stop_reported_ = true;
    return Event(Event::Stopped{});
  }
  return std::nullopt;
}

task::BroadcastReceiver<orvel_api::reader::CheckProgress> Engine::subscribe_send_checks() const {
  return checks_.subscribe();
}
task::BroadcastReceiver<orvel_api::mail::OutgoingChange> Engine::subscribe_outgoing() const {
  return outgoing_.subscribe();
}
task::BroadcastReceiver<orvel_api::reader::TransferProgress> Engine::subscribe_transfers() const {
  return transfers_.subscribe();
}
task::BroadcastReceiver<orvel_api::accounts::SignInProgress> Engine::subscribe_sign_in() const {
  return sign_in_.subscribe();
}
task::BroadcastReceiver<orvel_api::reader::DraftChange> Engine::subscribe_drafts() const {
  return drafts_.subscribe();
}

task::BroadcastReceiver<orvel_api::profile::RepairProgress> Engine::subscribe_repair() const {
  auto rx = repair_.subscribe();
  // A host that subscribes while a repair runs learns it at once; the send
  // reaches every receiver, this one included.
  if (auto last = repair_.last()) repair_.send(std::move(*last));
  return rx;
}

mesh::MeshHandle Engine::mesh() const { return mesh_; }

void Engine::join_owner() {
  if (owner_thread_ && owner_thread_->joinable()) owner_thread_->join();
  owner_thread_.reset();
}

bool Engine::stop_within(std::chrono::nanoseconds limit) {
  ask_stop();
  if (stopped_ || stop_reported_) {
    if (!owner_thread_) return true;
    return owner_finished_->load();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto e = events_.blocking_recv_until(deadline);
    if (e) {
      if (e->is_stopped()) break;
      continue;  // replies stay pending and are answered Closed later
    }
    if (e.error() == task::RecvTimeoutError::Timeout) return false;
    break;  // every sender is gone
  }
  stopped_ = true;
  join_owner();
  return true;
}

void Engine::join(std::unique_ptr<Engine> engine) {
  if (!engine) return;
  engine->ask_stop();
  engine->join_owner();
}

}  // namespace orvel_engine
