// The sync and attention commands: a host asks for fresh mail or says what
// the person attends to. Each arm answers at once, or hands its request to
// the run, head check, feed, search or fetch it starts, which answers it
// exactly once. None retries anything itself.

#include <algorithm>

#include "orvel_core/task/runtime.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/network/connectivity.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/search.hpp"

namespace orvel_engine::worker {

namespace cmd = orvel_api::command;
using namespace std::chrono;
using orvel_api::accounts::NetworkPath;
using orvel_api::accounts::SyncState;
using orvel_api::answer::Answer;
using orvel_core::Err;
using orvel_core::Result;

namespace {

using Armed = Result<std::optional<Answer>, Fault>;

// The request went to a later step, which answers it.
Armed handed_on(Result<void, Fault> started) {
  if (!started) return Err(std::move(started).error());
  return Armed(std::optional<Answer>());
}

Armed configured() { return Armed(std::optional<Answer>(Answer(Answer::Configured{}))); }

}  // namespace

Armed Sync::attention(std::uint64_t id, cmd::Command& command) {
  auto& v = command.v;
  if (auto* c = std::get_if<cmd::Sync>(&v)) {
    ORVEL_TRY_ASSIGN(std::string account, account_id(c->value));
    // While a task of the account runs, a Gmail account looks at its newest
    // history; any other waits for the run, or starts the next one.
    if (runs_.watches.contains(account) && runs_.sync_tasks.contains(account)) {
      ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
      if (google) return handed_on(check_head(account, id));
    }
    return handed_on(start_sync(account, id, std::nullopt));
  }
  if (auto* c = std::get_if<cmd::SyncPages>(&v)) {
    if (c->max_pages == 0) return Err(Fault(Fault::Invalid{}));
    ORVEL_TRY_ASSIGN(std::string account, account_id(c->account));
    auto watch = runs_.watches.find(account);
    const bool pulling =
        watch != runs_.watches.end() && runs_.sync_tasks.contains(account) && !watch->second.writing;
    if (pulling) return handed_on(check_head(account, id));
    return handed_on(start_sync(account, id, c->max_pages));
  }
  if (auto* c = std::get_if<cmd::CheckNew>(&v)) {
    ORVEL_TRY_ASSIGN(std::string account, account_id(c->value));
    return handed_on(check_head(account, id));
  }
  if (auto* c = std::get_if<cmd::CheckNow>(&v)) {
    ORVEL_TRY(check_now(c->value));
    return configured();
  }
  if (auto* c = std::get_if<cmd::NewMail>(&v)) {
    ORVEL_TRY_ASSIGN(auto page, read::new_mail(owner_.store(), c->after, c->limit));
    return Armed(new_mail_answer(id, c->after, c->limit, c->for_notification, std::move(page)));
  }
  if (auto* c = std::get_if<cmd::SetForeground>(&v)) {
    set_foreground(c->value);
    return configured();
  }
  if (auto* c = std::get_if<cmd::NetworkChanged>(&v)) {
    // The host reports the path from now on: the engine's own watch stops
    // for good, whatever comes of the path.
    needs_.connectivity().watch_network = false;
    needs_.connectivity().stop_monitor();
    ORVEL_TRY(needs_.set_network(c->value));
    if (c->value == NetworkPath::Offline) stop_all_idle();
    return configured();
  }
  if (auto* c = std::get_if<cmd::SearchServer>(&v)) return handed_on(search_server(id, c->text, c->scope, c->limit));
  if (auto* c = std::get_if<cmd::Hydrate>(&v)) return handed_on(needs_.queue_body(id, c->key, c->message, false));
  return Err(Fault(Fault::Invalid{}));
}

std::optional<Answer> Sync::new_mail_answer(std::uint64_t id, std::int64_t after, std::uint64_t limit,
                                            bool for_notification, orvel_api::list::ArrivalPage page) {
  if (for_notification && needs_.notification_feed(id, after, limit, page)) return std::nullopt;
  return Answer(Answer::Arrivals{std::move(page)});
}

Result<std::string, Fault> Sync::account_id(std::string_view account) {
  ORVEL_TRY_ASSIGN(auto google, needs_.accounts().google_config(account));
  if (google) return std::move(google->a);
  auto imap = needs_.accounts().config(account);
  if (imap) return std::move(imap->a);
  if (!std::holds_alternative<Fault::Invalid>(imap.error().v)) return Err(std::move(imap).error());
  auto peer = owner_.store().account_book().peer_account_id(account);
  if (!peer) return Err(orvel_store::to_fault(peer.error()));
  if (*peer) return std::move(**peer);
  // The demonstration accounts are synced like the others, by their id.
  auto synthetic = owner_.store().account_book().synthetic_key(account);
  if (!synthetic) return Err(orvel_store::to_fault(synthetic.error()));
  if (*synthetic) return std::string(account);
  return Err(Fault(Fault::Invalid{}));
}

Result<void, Fault> Sync::check_now(const std::optional<std::string>& account) {
  std::vector<std::string> accounts;
  if (account) {
    ORVEL_TRY_ASSIGN(std::string id, account_id(*account));
    accounts.push_back(std::move(id));
  } else {
    for (const auto& [id, watch] : runs_.watches) accounts.push_back(id);
  }
  const Instant now = steady_clock::now();
  for (const auto& id : accounts) {
    if (auto found = runs_.watches.find(id); found != runs_.watches.end()) {
      Watch& w = found->second;
      if (w.cooldown->lock()->remaining(now) > nanoseconds::zero()) continue;
      w.attempts = 0;
      if (std::holds_alternative<SyncState::SignInNeeded>(w.state.v)) continue;
      w.next_sync = now;
    }
    // Full: a run of the account is under way already. Other faults of one
    // account show in its sync state, not in the answer.
    if (auto r = check_head(id); !r && !std::holds_alternative<Fault::Full>(r.error().v)) sync_end(id, r.error());
  }
  return {};
}

void Sync::set_foreground(bool on) {
  const bool was = runs_.foreground();
  runs_.set_foreground(on);
  if (on && !was) freshen("window");
  const Instant now = steady_clock::now();
  const nanoseconds poll = runs_.head_interval();
  for (auto& [account, w] : runs_.watches) {
    if (runs_.sync_tasks.contains(account) || !std::holds_alternative<SyncState::Idle>(w.state.v)) continue;
    const nanoseconds cap = needs_.accounts().gmail_api(account) ? seconds(5) : seconds(15);
    const bool idling = idle_tasks_.contains(account);
    const bool sooner = on && !idling && poll > cap;
    const Instant due = now + (sooner ? cap : poll);
    if (due < w.next_sync) {
      w.next_sync = due;
    } else if (!on && w.next_sync > now && !idling) {
      // Back in the background: the time taken off is given back.
      w.next_sync += poll - std::min(poll, cap);
    }
  }
}

}  // namespace orvel_engine::worker
