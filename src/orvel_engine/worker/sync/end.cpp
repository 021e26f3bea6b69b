// The end of a sync pass of one account: what it is recorded as, what the
// account's watch shows next and when the next pass is due, the follow-up
// upkeep, and the answer to the request that waited. Never fails: problems
// on the way go to the engine log or into the account's state.

#include <algorithm>
#include <array>

#include "orvel_api/state.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/sync/records.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/drafts/drafts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"

namespace orvel_engine::worker {

using namespace std::chrono;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr seconds kLongestBackoff{300};

// The seconds a rate-limit fault asks to wait, when it says.
std::optional<std::uint64_t> limited_for(const Fault& fault) {
  if (const auto* limited = std::get_if<Fault::RateLimited>(&fault.v)) return limited->value;
  if (const auto* provider = std::get_if<Fault::Provider>(&fault.v);
      provider && provider->value.kind == orvel_source::FailureKind::RateLimited)
    return provider->value.retry_after;
  return std::nullopt;
}

orvel_api::accounts::Duration as_duration(nanoseconds delay) {
  const auto secs = duration_cast<seconds>(delay);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>((delay - secs).count())};
}

}  // namespace

void Sync::sync_end(const std::string& account, Fault fault) {
  sync_end(account, Result<bool, Fault>(Err(std::move(fault))));
}

void Sync::sync_end(const std::string& account, const Result<bool, Fault>& ended) {
  Result<bool, Fault> outcome = ended;
  const bool gmail_api = needs_.accounts().gmail_api(account);
  if (ended && *ended) needs_.scan_after_pass(account);

  // A Gmail account whose stored record needs a sign-in did not really pass.
  if (outcome && gmail_api) {
    auto google = needs_.accounts().google_config(account);
    if (!google)
      outcome = Err(std::move(google).error());
    else if (*google && (*google)->needs_auth)
      outcome = Err(Fault(Fault::AuthRequired{}));
  }
  const std::int64_t now_ms = orvel_core::time::now_ms();
  if (outcome) {
    if (auto r = sync_records::record_sync_time(owner_.store(), account, now_ms); !r)
      outcome = Err(orvel_store::to_fault(r.error()));
  }
  // The outcome's watcher event: trouble when it turns bad, recovered when
  // it turns good again.
  {
    std::optional<std::string> trouble;
    if (!outcome) trouble = outcome.error().message();
    if (auto r = owner_.store().owner_upkeep().note_sync_outcome(account, trouble); !r) log::note("record sync outcome", r.error());
  }

  const bool quick = runs_.foreground();
  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) return;
  Watch& w = found->second;
  runs_.sync_tasks.erase(account);
  w.long_run = false;
  const Instant now = steady_clock::now();
  const nanoseconds base = runs_.head_interval();

  if (outcome) {
    const bool caught_up = *outcome;
    if (caught_up) {
      if (auto r = owner_.store().owner_upkeep().arrivals_from(account, now_ms); !r)
        log::note("owner_.store(): arrivals_from failed", r.error());
    }
    w.delta.complete = caught_up;
    w.synced_at_ms = now_ms;
    w.attempts = 0;
    w.trouble_since.reset();
    w.sign_in_reason.reset();
    nanoseconds delay = base;
    if (quick) delay = std::min<nanoseconds>(delay, gmail_api ? seconds(5) : seconds(15));
    w.next_sync = now + delay;
    w.state = SyncState::Idle{};
  } else if (const Fault& cause = outcome.error();
             std::holds_alternative<Fault::AuthRequired>(cause.v) || google::client_trouble(cause)) {
    w.sign_in_reason = google::client_trouble(cause);
    if (!w.trouble_since) w.trouble_since = now_ms;
    w.state = SyncState::SignInNeeded{};
    // Looked at again only now and then, so that a sign-in made meanwhile is
    // picked up; a due time left in the past would start it every turn.
    w.next_sync = now + kLongestBackoff;
    // A Gmail account is marked by its sign-in, which comes with the Gmail
    // source; the others here.
    if (!gmail_api) {
      if (auto r = sync_records::set_imap_signin_needed(owner_.store(), account); !r) {
        w.state = SyncState::Retry{Fault(Fault::Storage{}), as_duration(base)};
        w.next_sync = now + base;
      }
    }
  } else {
    w.front_flag = true;
    const bool made_progress = w.delta.added > 0;
    if (made_progress)
      w.attempts = 1;
    else if (w.attempts < 255)
      ++w.attempts;
    if (!w.trouble_since) w.trouble_since = now_ms;
    // The base doubled per failure in a row; a base of at most an hour
    // cannot overflow this.
    nanoseconds backoff = std::min<nanoseconds>(base * (std::int64_t{1} << std::min<int>(w.attempts, 8)),
                                                kLongestBackoff);
    if (made_progress) backoff = std::min<nanoseconds>(backoff, seconds(5));
    if (auto held = owner_.store().owner_upkeep().next_hold(account); held && *held)
      backoff = std::min<nanoseconds>(backoff, seconds(30));
    nanoseconds delay = backoff;
    if (auto secs = limited_for(cause)) {
      const bool first = w.cooldown->lock()->slow_count == 0;
      delay = first ? std::max<nanoseconds>(backoff, seconds(*secs) + seconds(1)) : nanoseconds(seconds(*secs));
    }
    w.next_sync = now + delay;
    w.state = SyncState::Retry{cause, as_duration(delay)};
  }

  const std::optional<std::uint64_t> asked = std::exchange(w.asked, std::nullopt);
  const orvel_api::answer::Delta progress = w.delta;
  needs_.accounts().notify_account(account);
  // Between runs the server says when something changes, where it can.
  if (auto r = start_idle(account); !r) log::note("start_idle failed", r.error());
  // Messages lacking header facts are read again while the account is idle.
  if (auto r = needs_.repair(account); !r) log::note("repair failed", r.error());
  if (!outcome) {
    if (asked) owner_.reply(*asked, Outcome(Err(outcome.error())));
    return;
  }
  orvel_api::state::DISK_FULL.store(false);
  if (needs_.fetches(account)) {
    if (auto r = needs_.drafts().clean_drafts_for(account); !r) log::note("clean_drafts failed", r.error());
  }
  // A caught-up account is compared with its provider now and then, and a
  // lead of it has read it to the provider's head: its held followers get
  // their pages.
  if (*outcome) {
    if (auto r = needs_.accounts().check_step_due(account); !r) log::note("step check", r.error());
    needs_.read_to_its_end(account);
  }
  if (asked) owner_.reply(*asked, Outcome(Answer(Answer::Synced{progress})));
}

}  // namespace orvel_engine::worker
