// A query thread: drains its queue into an urgent and an ordinary line,
// answers one request at a time from its own read-only store inside one read
// transaction, and hands fresh-list resets and damage back to the owner.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "orvel_api/command/kinds.hpp"
#include "orvel_api/state.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/dispatch.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/push.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/unmapped_walk.hpp"

namespace orvel_engine::read {

namespace task = orvel_core::task;
namespace cmd = orvel_api::command;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::Err;

namespace {

using Request = std::pair<std::uint64_t, cmd::Command>;

// The bound of the background thread's wait before its idle step.
constexpr auto kIdleAfter = std::chrono::seconds(2);

// The query of a View or StackPreview a person waits for; none otherwise.
const orvel_api::list::ViewQuery* foreground_view(const cmd::Command& c) {
  const orvel_api::list::ViewQuery* q = nullptr;
  if (const auto* v = std::get_if<cmd::View>(&c.v)) q = &v->value;
  if (const auto* s = std::get_if<cmd::StackPreview>(&c.v)) q = &s->view;
  return q && !q->passive ? q : nullptr;
}

// A person waits for it: a kind of the user-facing lane that is not marked
// passive.
bool urgent(const cmd::Command& c) {
  return cmd::row_of(c).lane == cmd::Lane::UserFacing && !cmd::payload_turns(c);
}

// The scope text the fresh set knows a list scope by.
std::string fresh_scope_text(const orvel_core::mailbox::MailScope& scope) {
  using S = orvel_core::mailbox::MailScope;
  if (std::holds_alternative<S::Inboxes>(scope.v)) return "@inboxes";
  if (std::holds_alternative<S::Starred>(scope.v)) return "@starred";
  return std::get<S::Mailbox>(scope.v).value;
}

// The last foreground view seen: the fresh check runs when it changes.
struct ViewKey {
  std::uint64_t epoch = 0;
  std::uint8_t preset = 0;
  orvel_core::mailbox::MailScope scope;
  std::optional<std::string> tab;
  bool operator==(const ViewKey&) const = default;
};

class Loop {
 public:
  Loop(task::Receiver<QueryItem> queue, task::Sender<worker::Push> push, task::UnboundedSender<Event> events,
       WakeCallback wake, std::shared_ptr<Meta> meta, bool ui)
      : queue_(std::move(queue)),
        push_(std::move(push)),
        events_(std::move(events)),
        wake_(std::move(wake)),
        meta_(std::move(meta)),
        ui_(ui) {}

  void run() {
    for (;;) {
      drain();
      auto next = pick();
      if (!next) {
        if (!wait()) return;
        continue;
      }
      auto result = serve(next->second);
      if (!result) damage(next->second, result);
      if (!events_.send(Event(Event::Reply{next->first, std::move(result)}))) return;
      wake_();
    }
  }

 private:
  void sort(QueryItem item) {
    if (!item) {
      stopping_ = true;
      return;
    }
    auto& line = urgent(item->second) ? urgent_ : ordinary_;
    line.push_back(std::move(*item));
  }

  void drain() {
    for (;;) {
      auto item = queue_.try_recv();
      if (!item) {
        if (item.error() == task::TryRecvError::Disconnected) closed_ = true;
        return;
      }
      sort(std::move(*item));
    }
  }

  std::optional<Request> pick() {
    for (auto* line : {&urgent_, &ordinary_}) {
      if (line->empty()) continue;
      Request r = std::move(line->front());
      line->pop_front();
      return r;
    }
    return std::nullopt;
  }

  // False when the loop ends.
  bool wait() {
    if (stopping_ || closed_) return false;
    if (ui_) {
      auto item = queue_.blocking_recv();
      if (!item) return false;
      sort(std::move(*item));
      return true;
    }
    auto item = queue_.blocking_recv_for(kIdleAfter);
    if (item) {
      sort(std::move(*item));
      return true;
    }
    if (item.error() == task::RecvTimeoutError::Disconnected) return false;
    idle();
    return true;
  }

  void idle() {
    auto slot = meta_->bg_store.lock();
    if (!*slot || meta_->damaged.load()) return;
    const auto now = orvel_core::time::LocalClock::now();
    // The refresh reads every message at its full build and each new one
    // after: through the store's mapping of the file those pages would stay
    // mapped in this process, the size of the profile's messages, for the
    // searches that may never come.
    orvel_store::UnmappedWalk walk((*slot)->connection());
    auto r = (*slot)->snapshot([&](orvel_store::Store& store, std::uint64_t) { return warm_up(own_, store, now); });
    if (!r) log::note("search people index failed", r.error());
  }

  bool fresh_pending() const { return meta_->fresh_done.load() < meta_->fresh_requested.load(); }

  // Asks the owner for a fresh reset when a new foreground view of a fresh
  // preset needs one.
  orvel_core::Result<void, Fault> fresh_check(orvel_store::Store& store, const orvel_api::list::ViewQuery& q) {
    ViewKey key{q.epoch, q.preset.number(), q.route.scope, std::nullopt};
    if (q.route.tab) key.tab.emplace(q.route.tab->view());
    if (last_view_ == key) return {};
    using P = orvel_core::views::PresetId;
    if (q.preset == P::Runway || q.preset == P::Shelf) {
      std::string scope = fresh_scope_text(q.route.scope);
      bool reset = fresh_pending();
      if (!reset) {
        auto needed = store.read_model().fresh_needs_reset(scope);
        if (!needed) return Err(orvel_store::to_fault(needed.error()));
        reset = *needed;
      }
      if (reset) {
        *meta_->fresh_scope.lock() = std::move(scope);
        meta_->fresh_requested.fetch_add(1);
        meta_->fresh_notify.notify_one();
        meta_->fresh_generation.fetch_add(1);
      }
    }
    last_view_ = std::move(key);
    return {};
  }

  Answered serve(const cmd::Command& command) {
    auto slot = meta_->store_slot(ui_).lock();
    if (!*slot || meta_->damaged.load()) return unreadable(command, *meta_);
    orvel_store::Store& store = **slot;
    if (const auto* q = foreground_view(command)) {
      if (auto r = fresh_check(store, *q); !r) return Err(std::move(r).error());
    }
    Context context{*meta_, fresh_pending(), own_};
    return store.snapshot([&](orvel_store::Store& s, std::uint64_t revision) {
      return dispatch(command, s, revision, context);
    });
  }

  // A failure met while the process is marked damaged: this thread stops
  // reading its store and the owner is woken to repair.
  void damage(const cmd::Command& command, Answered& result) {
    if (!orvel_api::state::DAMAGED.load()) return;
    meta_->damaged.store(true);
    (void)push_.try_send(worker::Push(worker::Push::Wake{}));
    if (std::holds_alternative<cmd::Directory>(command.v)) result = unreadable(command, *meta_);
  }

  task::Receiver<QueryItem> queue_;
  task::Sender<worker::Push> push_;
  task::UnboundedSender<Event> events_;
  WakeCallback wake_;
  std::shared_ptr<Meta> meta_;
  const bool ui_;

  std::deque<Request> urgent_;
  std::deque<Request> ordinary_;
  std::optional<ViewKey> last_view_;
  ThreadState own_;
  bool stopping_ = false;
  bool closed_ = false;
};

}  // namespace

void run(task::Receiver<QueryItem> queue, task::Sender<worker::Push> push, task::UnboundedSender<Event> events,
         WakeCallback wake, std::shared_ptr<Meta> meta, bool ui) {
  Loop(std::move(queue), std::move(push), std::move(events), std::move(wake), std::move(meta), ui).run();
}

}  // namespace orvel_engine::read
