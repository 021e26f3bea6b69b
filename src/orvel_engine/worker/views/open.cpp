// The conversation open in the reader: a Gmail conversation's bodies are
// read eagerly, one message at a time, most important first; its
// speculative reads move to the foreground and its warm bodies become
// ordinary ones. Closing it, or opening another, cancels the eager reads
// nobody waits for.

#include <algorithm>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/warm_bodies.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;

namespace opening {

bool failed(const ContentState& s) { return std::holds_alternative<ContentState::Failed>(s.v); }

}  // namespace opening

Result<void, Fault> Worker::open_google(const orvel_api::list::Key& key) {
  // Bodies that failed before are tried again.
  std::erase_if(*read->content_states.lock(),
                [&](const auto& e) { return e.first.conversation == key && opening::failed(e.second); });
  if (views.eager() != key) ORVEL_TRY(close_eager());
  views.set_eager(key);

  const std::string& account = key.account;
  if (auto c = accounts().gmail_clients().find(account); c != accounts().gmail_clients().end()) {
    for (auto& [at, w] : body_fetches.watches) {
      if (at.first != key || !w.background) continue;
      w.background = false;
      if (c->second.client) c->second.client->promote(w.lane);
    }
  }

  auto pinned = orvel_store::pin_google_thread(store, account, key.id);
  if (!pinned) return Err(orvel_store::to_fault(pinned.error()));
  if (*pinned > 0) {
    auto usage = orvel_store::warm_usage(store, account);
    if (!usage) return Err(orvel_store::to_fault(usage.error()));
    bool capped = false;
    {
      auto m = read->prefetch.lock();
      if (auto it = m->find(account); it != m->end()) {
        it->second.messages = usage->first;
        it->second.bytes = usage->second;
        capped = it->second.capped;
      }
    }
    // Pinning freed warm budget.
    const NetworkPath path = connectivity.network();
    if (capped && (path == NetworkPath::Unknown || path == NetworkPath::Unmetered)) ORVEL_TRY(warm(account));
    ORVEL_TRY(changed({account}, {}, Changed{.directory = true}));
  }
  return advance_open(key);
}

Result<void, Fault> Worker::advance_open(const orvel_api::list::Key& key) {
  for (;;) {
    std::optional<std::string> next;
    {
      // Held while the store is asked, so that the failures counted are
      // those skipped.
      auto states = read->content_states.read();
      const auto failed = static_cast<std::uint64_t>(std::ranges::count_if(
          *states, [&](const auto& e) { return e.first.conversation == key && opening::failed(e.second); }));
      auto missing = orvel_store::missing_google_bodies(store, key.account, key.id, failed + 1);
      if (!missing) return Err(orvel_store::to_fault(missing.error()));
      for (auto& m : *missing) {
        auto it = states->find(read::ContentKey{key, m});
        if (it == states->end() || !opening::failed(it->second)) {
          next = std::move(m);
          break;
        }
      }
    }
    if (!next || connectivity.network() == NetworkPath::Offline) return {};
    auto queued = queue_body(0, key, *next, false, kBodyCap);
    if (queued) return {};
    read->content_states.lock()->insert_or_assign(read::ContentKey{key, *next},
                                                  ContentState::Failed{std::move(queued).error()});
    ORVEL_TRY(changed({key.account}, {key}, Changed{.reader = true}));
  }
}

Result<void, Fault> Worker::close_eager() {
  auto eager = views.take_eager();
  if (!eager) return {};
  // Eager reads end with it; those a person, an arrival or warming waits
  // for go on.
  bool cancelled = false;
  for (auto it = body_fetches.watches.begin(); it != body_fetches.watches.end();) {
    const BodyWatch& w = it->second;
    if (it->first.first != *eager || w.background || w.arrival || !w.replies.empty()) {
      ++it;
      continue;
    }
    it->second.task.abort();
    read->content_states.lock()->erase(read::ContentKey{it->first.first, it->first.second});
    it = body_fetches.watches.erase(it);
    cancelled = true;
  }
  if (!cancelled) return {};
  return changed({eager->account}, {*eager}, Changed{.reader = true});
}

}  // namespace orvel_engine::worker
