// The gate for keyed commands: the first sight of a key lets the command run
// and keeps the key for the reply to store its result; a repeat is answered
// here, from the stored result, and the command does not run again.

#include <optional>
#include <utility>
#include <variant>

#include "orvel_core/time.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/facts/mail_facts.hpp"
#include "orvel_store/facts/request_store.hpp"
#include "orvel_store/request.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Event;
using orvel_store::RequestBegin;

bool Worker::request_seen(std::uint64_t id, api::RequestKey key) {
  auto begun = store.mail_facts().request_begin(key.who, key.key, orvel_core::time::now_ms());
  std::optional<Outcome> answered;
  if (!begun) {
    answered.emplace(orvel_core::Err(orvel_store::to_fault(begun.error())));
  } else if (std::holds_alternative<RequestBegin::New>(begun->v)) {
    requests.lock()->insert_or_assign(id, std::move(key));
    return false;
  } else if (auto* stored = std::get_if<RequestBegin::Answered>(&begun->v)) {
    // A stored result that no longer reads is never a reason to run twice.
    auto decoded = orvel_store::request::decode(stored->value);
    if (decoded)
      answered.emplace(std::move(*decoded));
    else
      answered.emplace(orvel_core::Err(Fault(Fault::Stale{})));
  } else {
    // The first request still runs; it gets its own reply when it ends.
    answered.emplace(orvel_core::Err(Fault(Fault::Stale{})));
  }
  if (events.send(Event(Event::Reply{id, std::move(*answered)}))) wake();
  return true;
}

}  // namespace orvel_engine::worker
