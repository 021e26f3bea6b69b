// A finished body fetch on the owner thread: a result that went stale is
// answered Stale, a capped read a person joined is fetched again at full
// size, and otherwise the parts are stored, the content state settled and
// every waiting request answered. A result that applied then moves the
// reading on: the open conversation's next bodies, the new-mail notice that
// waited for this body, image prefetching and warming.

#include "orvel_engine/log.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/bodies/body_reader.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/runs.hpp"
#include "orvel_engine/worker/views/image_prefetch.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/body_cache.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::worker {

using orvel_api::answer::Answer;
using orvel_api::reader::ContentState;
using orvel_core::Err;
using orvel_core::Result;

namespace body_finishing {

// The content states kept at most before a failure is added: past it only
// the loading ones and those of the open conversation stay.
constexpr std::size_t kContentStates = 256;

// What the warm-ups of one account may hold of speculatively read bodies.
constexpr std::uint64_t kWarmCap = 8388608;

// Failures that say the account cannot be reached now rather than that the
// message cannot be read.
bool unreachable(const Fault& fault) {
  if (std::holds_alternative<Fault::Offline>(fault.v) ||
      std::holds_alternative<Fault::AuthRequired>(fault.v))
    return true;
  const auto* p = std::get_if<Fault::Provider>(&fault.v);
  return p && p->value.kind == orvel_source::FailureKind::Unavailable;
}

}  // namespace body_finishing

Result<void, Fault> BodyReader::apply_bodies(const orvel_api::list::Key& key, const std::string& message,
                                             Bodies bodies, bool background, const std::string& part) {
  if (std::holds_alternative<Bodies::Capped>(bodies.v)) return Err(Fault(Fault::Invalid{}));
  if (auto* parts = std::get_if<Bodies::Parts>(&bodies.v)) {
    auto kept = owner_.store().intake().cache_message_parts(key.account, message, parts->structure,
                                                            parts->fetched);
    if (!kept) return Err(orvel_store::to_fault(kept.error()));
    if (!*kept) return Err(Fault(Fault::Storage{}));
    if (auto r = owner_.store().reader_reads().mark_cut(key.account, message, parts->cut); !r)
      return Err(orvel_store::to_fault(r.error()));
    return {};
  }
  auto& gmail = std::get<Bodies::Gmail>(bodies.v);
  // A warm-up counts against the account's speculative bytes; a person's
  // read does not.
  std::optional<orvel_store::WarmNote> warm;
  if (background) warm = orvel_store::WarmNote{key.id, part, body_finishing::kWarmCap};
  if (auto r = owner_.store().intake().google_manifest(key.account, message, std::move(gmail.parts),
                                                       std::move(warm));
      !r)
    return Err(orvel_store::to_fault(r.error()));
  return {};
}

void BodyReader::finish_bodies(Done::Bodies& done) {
  MessageKey at{done.key, done.message};
  auto found = body_fetches.watches.find(at);
  if (found == body_fetches.watches.end() || found->second.seq != done.seq) return;
  BodyWatch w = std::move(found->second);
  body_fetches.watches.erase(found);
  const std::string& account = done.key.account;

  const auto watch = needs_.sync_runs().watches.find(account);
  const std::uint64_t current = watch == needs_.sync_runs().watches.end() ? 0 : watch->second.generation;
  const bool applies =
      current == done.generation && (done.generation != 0 || needs_.sync_runs().watches.empty());
  const bool capped = done.outcome && std::holds_alternative<Bodies::Capped>(done.outcome->v);

  if (applies && capped && !w.background) {
    // A person joined a read that stopped at the background cap: fetch the
    // message again at full size for each of them.
    owner_.read().content_states.lock()->erase(read::ContentKey{done.key, done.message});
    if (w.replies.empty()) w.replies.push_back(0);
    for (std::uint64_t id : w.replies) {
      auto r = w.arrival ? queue_single_body(id, done.key, done.message, false, kBodyCap, w.arrival)
                         : queue_body(id, done.key, done.message, false, kBodyCap);
      if (!r && id != 0) owner_.reply(id, Outcome(Err(std::move(r).error())));
    }
    return;
  }

  if (applies && capped && w.background) {
    if (auto r = owner_.store().reader_reads().defer_warm_size(account, done.message, done.key.id, w.cap);
        !r)
      log::note("store: defer_warm_size failed", r.error());
  }

  Result<void, Fault> result;
  if (!applies) {
    result = Err(Fault(Fault::Stale{}));
  } else if (!done.outcome) {
    result = Err(done.outcome.error());
  } else {
    result = apply_bodies(done.key, done.message, std::move(*done.outcome), w.background, w.part);
  }

  {
    const auto& open = needs_.views().open_reader();
    const read::ContentKey content{done.key, done.message};
    auto states = owner_.read().content_states.lock();
    states->erase(content);
    if (!result && !w.background && applies) {
      if (states->size() >= body_finishing::kContentStates) {
        // What the reader shows now stays: loading states and the open
        // conversation's.
        std::erase_if(*states, [&open](const auto& e) {
          return !std::holds_alternative<ContentState::Loading>(e.second.v) &&
                 !(open && e.first.conversation == open->first);
        });
      }
      states->insert_or_assign(content, ContentState::Failed{result.error()});
    }
  }

  if (!result && applies) {
    if (auto r = needs_.accounts().grant_error(account, result.error()); !r)
      log::note("grant_error failed", r.error());
    if (body_finishing::unreachable(result.error()))
      needs_.pause_warm(account);
    else if (w.background && !capped)
      body_fetches.warm_failed[account].insert(done.message);
  }

  auto announced = owner_.changed(
      {account}, {done.key},
      Changed{.directory = w.background, .list = static_cast<bool>(result), .reader = true});
  for (std::uint64_t id : w.replies) {
    if (!announced)
      owner_.reply(id, Outcome(Err(announced.error())));
    else if (result)
      owner_.reply(id, Outcome(Answer(Answer::Hydrated{})));
    else
      owner_.reply(id, Outcome(Err(result.error())));
  }
  if (!applies) return;
  if (const auto& open = needs_.views().open_reader(); !w.background && open && open->first == done.key) {
    if (auto r = advance_open(done.key); !r) log::note("advance_open failed", r.error());
  }
  if (result) {
    needs_.classify_soon();
    if (w.arrival) {
      needs_.arrival_body_stored(*w.arrival, done.key, done.message);
    } else {
      needs_.prefetcher().forget_message(account, done.message);
      needs_.prefetch_images(false);
    }
  }
  if (auto r = needs_.warm(account); !r) log::note("warm failed", r.error());
}

}  // namespace orvel_engine::worker
