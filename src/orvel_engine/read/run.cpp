// A query thread: takes reads from its queue in order and answers each from
// its own read-only store, so reads never wait for the owner.

#include "orvel_api/state.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/worker.hpp"

namespace orvel_engine::read {

namespace task = orvel_core::task;
using orvel_api::answer::Event;
using orvel_api::fault::Fault;
using orvel_core::Err;

orvel_core::Result<orvel_api::answer::Answer, Fault> answer(orvel_store::Store& store,
                                                            const orvel_api::command::Command& command,
                                                            const orvel_core::time::LocalClock& clock) {
  (void)store;
  (void)command;
  (void)clock;
  // The read model that answers reader, list, view and search reads is not
  // part of this engine yet.
  return Err(Fault(Fault::Invalid{}));
}

void run(task::Receiver<QueryItem> queue, task::UnboundedSender<Event> events, orvel_core::time::LocalClock clock,
         task::Sender<worker::Push> push, WakeCallback wake, std::shared_ptr<Meta> meta, bool user_facing) {
  std::optional<orvel_store::Store> store;
  {
    auto slot = meta->store_slot(user_facing).lock();
    store = std::exchange(*slot, std::nullopt);
  }
  for (;;) {
    auto item = queue.blocking_recv();
    if (!item || !*item) return;
    auto& [id, command] = **item;
    auto result = store ? answer(*store, command, clock) : Err(Fault(Fault::Closed{}));
    if (events.send(Event(Event::Reply{id, std::move(result)}))) wake();
    if (orvel_api::state::DAMAGED.load() && !meta->damaged.exchange(true)) {
      // The owner repairs on its next turn; a full queue means it runs one anyway.
      (void)push.try_send(worker::Push(worker::Push::Wake{}));
    }
  }
}

}  // namespace orvel_engine::read
