// Queueing a single message's body fetch on the owner thread: nothing to
// fetch is answered at once, a second request joins the running fetch, and
// otherwise the message is marked loading and the job spawned.

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/account_keys.hpp"
#include "orvel_store/error.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace body_queueing {

template <class T>
Result<T, Fault> faulted(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  return std::move(*r);
}

}  // namespace body_queueing

Result<void, Fault> Worker::queue_single_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                              const std::string& message, bool background,
                                              std::uint64_t cap,
                                              std::optional<std::uint64_t> arrival) {
  const std::string& account = key.account;
  if (!background) {
    if (auto warm = body_fetches.warm_tasks.find(account); warm != body_fetches.warm_tasks.end()) {
      warm->second.second.abort();
      body_fetches.warm_tasks.erase(warm);
    }
  }
  MessageKey at{key, message};
  if (auto running = body_fetches.watches.find(at); running != body_fetches.watches.end()) {
    if (background) return {};
    BodyWatch& w = running->second;
    if (reply != 0) w.replies.push_back(reply);
    w.background = false;
    if (!w.arrival) w.arrival = arrival;
    // A person waits now: the job's Gmail requests move to the front.
    if (auto c = accounts().gmail_clients().find(account); c != accounts().gmail_clients().end() && c->second.client)
      c->second.client->promote(w.lane);
    return {};
  }

  ORVEL_TRY_ASSIGN(auto parts, body_queueing::faulted(
                                   store.missing_parts(account, key.id, message)));
  const auto watch = sync().runs().watches.find(account);
  const bool watched = watch != sync().runs().watches.end();
  bool legacy = false;
  if (!background && watched) {
    ORVEL_TRY_ASSIGN(legacy,
                     body_queueing::faulted(store.legacy_html(account, message)));
  }
  if (parts.empty()) {
    if (!legacy) {
      if (reply != 0) this->reply(reply, Outcome(Answer(Answer::Hydrated{})));
      return {};
    }
    parts.push_back("gmail-complex");
  }

  std::vector<InlineCandidate> inline_parts;
  ORVEL_TRY_ASSIGN(auto imap, body_queueing::faulted(store.imap_accounts()));
  const bool is_imap =
      std::any_of(imap.begin(), imap.end(), [&](const auto& a) { return a.a == account; });
  if (is_imap) {
    ORVEL_TRY_ASSIGN(inline_parts, body_queueing::faulted(
                                       store.inline_candidates(account, message)));
  }

  std::optional<Remote> where;
  std::optional<orvel_store::Demo> demo;
  if (watched) {
    // Where the account's mail is; offline, a remote cannot be reached.
    ORVEL_TRY_ASSIGN(where, sync().remote(account));
  } else if (!sync().runs().watches.empty()) {
    return Err(Fault(Fault::Stale{}));
  } else {
    ORVEL_TRY_ASSIGN(demo, body_queueing::faulted(store.demo()));
  }

  std::optional<std::uint32_t> size;
  if (!background) {
    ORVEL_TRY_ASSIGN(size,
                     body_queueing::faulted(store.message_size(account, message)));
  }
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));

  const std::uint64_t seq = sync().runs().next_generation();
  read->content_states.lock()->insert_or_assign(read::ContentKey{key, message}, orvel_api::reader::ContentState::Loading{});
  ORVEL_TRY(changed({account}, {key}, Changed{.reader = true}));

  const std::string first = parts.front();
  auto lane = source_gmail::http::Lane::make(background ? 2 : 0);
  BodyJob job{std::move(where),
              std::move(demo),
              profile,
              std::move(parts),
              std::move(inline_parts),
              size,
              background,
              legacy,
              key,
              message,
              cap,
              seq,
              watched ? watch->second.generation : 0,
              sync().runs().opener(),
              lane};
  auto task = jobs.spawn(rt->executor(), single_body_job(std::move(job)));
  BodyWatch w{arrival, {}, first, std::move(lane), std::move(task), cap, seq, background};
  if (reply != 0) w.replies.push_back(reply);
  body_fetches.watches.insert_or_assign(std::move(at), std::move(w));
  return {};
}

}  // namespace orvel_engine::worker
