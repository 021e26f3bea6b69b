// The conversation open in the reader: a Gmail conversation's bodies are
// read eagerly, one message at a time, most important first; its
// speculative reads move to the foreground and its warm bodies become
// ordinary ones. Closing it, or opening another, cancels the eager reads
// nobody waits for.

#include <algorithm>

#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/views/viewer.hpp"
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

Result<void, Fault> Viewer::open_google(const orvel_api::list::Key& key) {
  // Bodies that failed before are tried again.
  std::erase_if(*owner_.read().content_states.lock(),
                [&](const auto& e) { return e.first.conversation == key && opening::failed(e.second); });
  if (views_.eager() != key) ORVEL_TRY(close_eager());
  views_.set_eager(key);

  const std::string& account = key.account;
  if (auto c = needs_.accounts().gmail_clients().find(account); c != needs_.accounts().gmail_clients().end()) {
    for (auto& [at, w] : needs_.bodies().fetches().watches) {
      if (at.first != key || !w.background) continue;
      w.background = false;
      if (c->second.client) c->second.client->promote(w.lane);
    }
  }

  auto pinned = orvel_store::pin_google_thread(owner_.store(), account, key.id);
  if (!pinned) return Err(orvel_store::to_fault(pinned.error()));
  if (*pinned > 0) {
    auto usage = orvel_store::warm_usage(owner_.store(), account);
    if (!usage) return Err(orvel_store::to_fault(usage.error()));
    bool capped = false;
    {
      auto m = owner_.read().prefetch.lock();
      if (auto it = m->find(account); it != m->end()) {
        it->second.messages = usage->first;
        it->second.bytes = usage->second;
        capped = it->second.capped;
      }
    }
    // Pinning freed warm budget.
    const NetworkPath path = needs_.connectivity().network();
    if (capped && (path == NetworkPath::Unknown || path == NetworkPath::Unmetered)) ORVEL_TRY(warm(account));
    ORVEL_TRY(owner_.changed({account}, {}, Changed{.directory = true}));
  }
  return needs_.bodies().advance_open(key);
}

Result<void, Fault> Viewer::close_eager() {
  auto eager = views_.take_eager();
  if (!eager) return {};
  // Eager reads end with it; those a person, an arrival or warming waits
  // for go on.
  bool cancelled = false;
  auto& watches = needs_.bodies().fetches().watches;
  for (auto it = watches.begin(); it != watches.end();) {
    const BodyWatch& w = it->second;
    if (it->first.first != *eager || w.background || w.arrival || !w.replies.empty()) {
      ++it;
      continue;
    }
    it->second.task.abort();
    owner_.read().content_states.lock()->erase(read::ContentKey{it->first.first, it->first.second});
    it = watches.erase(it);
    cancelled = true;
  }
  if (!cancelled) return {};
  return owner_.changed({eager->account}, {*eager}, Changed{.reader = true});
}

}  // namespace orvel_engine::worker
