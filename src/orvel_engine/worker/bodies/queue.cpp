// Queueing body reads on the owner thread. A read of an account another
// computer leads goes through it; a conversation with several messages
// lacking parts is read as one Gmail thread. For a single message, nothing
// to fetch is answered at once, a second request joins the running fetch,
// and otherwise the message is marked loading and the job spawned. The
// conversation open in the reader has its missing bodies read one after
// the other.

#include <algorithm>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/accounts/account_keys.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "orvel_store/warm_bodies.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

using orvel_api::accounts::NetworkPath;
using orvel_api::answer::Answer;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;

namespace body_queueing {

template <class T>
Result<T, Fault> faulted(orvel_store::Result<T> r) {
  if (!r) return Err(orvel_store::to_fault(r.error()));
  return std::move(*r);
}

bool failed(const ContentState& s) { return std::holds_alternative<ContentState::Failed>(s.v); }

}  // namespace body_queueing

Result<void, Fault> BodyReader::queue_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                           const std::string& message, bool background, std::uint64_t cap) {
  if (!needs_.fetches(key.account)) {
    // Another computer leads the account: ask it, unless this read is
    // already going around it.
    if (background) return {};
    roles::Mesh& m = needs_.mesh_link().roles;
    const follow::OpeningKey at{key, message};
    if (!m.direct.contains(at)) {
      auto parts = owner_.store().reader_reads().missing_parts(key.account, key.id, message);
      if (!parts) return Err(orvel_store::to_fault(parts.error()));
      if (parts->empty()) {
        if (reply != 0) owner_.reply(reply, Outcome(Answer(Answer::Hydrated{})));
        return {};
      }
      if (auto open = m.openings.find(at); open != m.openings.end()) {
        if (reply != 0) open->second.replies.push_back(reply);
        return {};
      }
      if (auto lead = m.lead_of(key.account))
        return needs_.read_through_lead(*lead, key, message, parts->front(), reply);
      if (!needs_.has_sign_in(key.account)) return Err(Fault(Fault::Offline{}));
    }
  }
  if (background) return queue_single_body(reply, key, message, true, cap, std::nullopt);
  if (auto w = body_fetches.thread_waits.find(key); w != body_fetches.thread_waits.end()) {
    if (reply != 0) w->second.emplace_back(reply, message);
    return {};
  }
  auto single = [&] { return queue_single_body(reply, key, message, false, cap, std::nullopt); };
  if (needs_.connectivity().network() == NetworkPath::Offline || body_fetches.one_by_one.contains(key))
    return single();
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(key.account));
  if (!google || body_fetches.watches.contains(MessageKey{key, message})) return single();
  auto missing = owner_.store().reader_reads().missing_in_conversation(key.account, key.id);
  if (!missing) return Err(orvel_store::to_fault(missing.error()));
  if (*missing < kThreadRead) return single();
  ORVEL_TRY_ASSIGN(Remote where, needs_.remote(key.account));
  if (where.kind == Remote::Kind::Imap) return single();

  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  const auto watch = needs_.sync_runs().watches.find(key.account);
  const std::uint64_t generation = watch == needs_.sync_runs().watches.end() ? 0 : watch->second.generation;
  owner_.jobs().spawn(rt->executor(), thread_body_job(body_fetches.threads, std::move(where), key, generation));
  auto& waits = body_fetches.thread_waits[key];
  waits.clear();
  if (reply != 0) waits.emplace_back(reply, message);
  owner_.read().content_states.lock()->insert_or_assign(read::ContentKey{key, message},
                                                        orvel_api::reader::ContentState::Loading{});
  if (auto r = owner_.changed({key.account}, {key}, Changed{.reader = true}); !r)
    log::note("change not announced", r.error());
  return {};
}

Result<void, Fault> BodyReader::queue_single_body(std::uint64_t reply, const orvel_api::list::Key& key,
                                                  const std::string& message, bool background, std::uint64_t cap,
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
    if (auto c = needs_.accounts().gmail_clients().find(account);
        c != needs_.accounts().gmail_clients().end() && c->second.client)
      c->second.client->promote(w.lane);
    return {};
  }

  ORVEL_TRY_ASSIGN(auto parts, body_queueing::faulted(
                                   owner_.store().reader_reads().missing_parts(account, key.id, message)));
  const auto watch = needs_.sync_runs().watches.find(account);
  const bool watched = watch != needs_.sync_runs().watches.end();
  bool legacy = false;
  if (!background && watched) {
    ORVEL_TRY_ASSIGN(legacy,
                     body_queueing::faulted(owner_.store().reader_reads().legacy_html(account, message)));
  }
  if (parts.empty()) {
    if (!legacy) {
      if (reply != 0) owner_.reply(reply, Outcome(Answer(Answer::Hydrated{})));
      return {};
    }
    parts.push_back("gmail-complex");
  }

  std::vector<InlineCandidate> inline_parts;
  ORVEL_TRY_ASSIGN(auto imap, body_queueing::faulted(owner_.store().account_book().imap_accounts()));
  const bool is_imap =
      std::any_of(imap.begin(), imap.end(), [&](const auto& a) { return a.a == account; });
  if (is_imap) {
    ORVEL_TRY_ASSIGN(inline_parts, body_queueing::faulted(
                                       owner_.store().reader_reads().inline_candidates(account, message)));
  }

  std::optional<Remote> where;
  std::optional<orvel_store::Demo> demo;
  if (watched) {
    // Where the account's mail is; offline, a remote cannot be reached.
    ORVEL_TRY_ASSIGN(where, needs_.remote(account));
  } else if (!needs_.sync_runs().watches.empty()) {
    return Err(Fault(Fault::Stale{}));
  } else {
    ORVEL_TRY_ASSIGN(demo, body_queueing::faulted(owner_.store().demo()));
  }

  std::optional<std::uint32_t> size;
  if (!background) {
    ORVEL_TRY_ASSIGN(size,
                     body_queueing::faulted(owner_.store().reader_reads().message_size(account, message)));
  }
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));

  const std::uint64_t seq = needs_.sync_runs().next_generation();
  owner_.read().content_states.lock()->insert_or_assign(read::ContentKey{key, message},
                                                        orvel_api::reader::ContentState::Loading{});
  ORVEL_TRY(owner_.changed({account}, {key}, Changed{.reader = true}));

  const std::string first = parts.front();
  auto lane = source_gmail::http::Lane::make(background ? 2 : 0);
  BodyJob job{std::move(where),
              std::move(demo),
              owner_.profile(),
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
              needs_.sync_runs().opener(),
              lane};
  auto task = owner_.jobs().spawn(rt->executor(), single_body_job(std::move(job)));
  BodyWatch w{arrival, {}, first, std::move(lane), std::move(task), cap, seq, background};
  if (reply != 0) w.replies.push_back(reply);
  body_fetches.watches.insert_or_assign(std::move(at), std::move(w));
  return {};
}

Result<void, Fault> BodyReader::advance_open(const orvel_api::list::Key& key) {
  for (;;) {
    std::optional<std::string> next;
    {
      // Held while the store is asked, so that the failures counted are
      // those skipped.
      auto states = owner_.read().content_states.read();
      const auto failed = static_cast<std::uint64_t>(std::ranges::count_if(
          *states, [&](const auto& e) { return e.first.conversation == key && body_queueing::failed(e.second); }));
      auto missing = orvel_store::missing_google_bodies(owner_.store(), key.account, key.id, failed + 1);
      if (!missing) return Err(orvel_store::to_fault(missing.error()));
      for (auto& m : *missing) {
        auto it = states->find(read::ContentKey{key, m});
        if (it == states->end() || !body_queueing::failed(it->second)) {
          next = std::move(m);
          break;
        }
      }
    }
    if (!next || needs_.connectivity().network() == NetworkPath::Offline) return {};
    auto queued = queue_body(0, key, *next, false, kBodyCap);
    if (queued) return {};
    owner_.read().content_states.lock()->insert_or_assign(read::ContentKey{key, *next},
                                                          ContentState::Failed{std::move(queued).error()});
    ORVEL_TRY(owner_.changed({key.account}, {key}, Changed{.reader = true}));
  }
}

}  // namespace orvel_engine::worker
