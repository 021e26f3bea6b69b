// The screener's turn: the first mail of senders the person never dealt with
// is archived and recorded as held until the person decides about the
// sender. A turn looks at the arrivals since the last one and never reports
// to a client; what goes wrong is logged, and the same arrivals are looked
// at again next time. Owner thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/triage/triager.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/screener.hpp"
#include "orvel_store/triage/triage_turns.hpp"
#include "orvel_store/writeback/write_back.hpp"

namespace orvel_engine::worker {

using orvel_api::list::Key;
using orvel_api::mail::MailAction;
using orvel_core::Err;
using orvel_core::Result;
using orvel_store::screener::Held;

namespace {

constexpr std::int64_t kScreenPage = 500;

// The senders of a profile who wrote before the screener was turned on,
// grown by the message rows added since the last look.
struct Before {
  std::set<std::pair<std::string, std::string>> known;  // (account, sender)
  std::int64_t since = 0;
  std::int64_t cursor = 0;  // message rows up to here were looked at
};

std::mutex BEFORE_MUTEX;
std::map<std::filesystem::path, Before>& before_cache() {
  static std::map<std::filesystem::path, Before> cache;
  return cache;
}

Fault turn_fault(const orvel_store::Error& e) { return orvel_store::to_fault(e); }

// Drops the candidates whose sender wrote before `since_ms`.
Result<void, Fault> drop_known(orvel_store::Store& store, const std::filesystem::path& profile,
                               std::int64_t since_ms, std::vector<Held>& held) {
  std::lock_guard lock(BEFORE_MUTEX);
  auto& before = before_cache()[profile];
  // Turned off and on again: who counts as known starts over.
  if (before.since != since_ms) before = Before{{}, since_ms, 0};
  auto scanned = store.screener().senders_before(since_ms, before.cursor);
  if (!scanned) return Err(turn_fault(scanned.error()));
  for (auto& pair : scanned->pairs) before.known.insert(std::move(pair));
  before.cursor = scanned->newest;
  const auto known = [&](const Held& h) { return before.known.contains({h.a, h.sender}); };
  std::erase_if(held, known);
  std::map<std::string, std::set<std::string>> asking;
  for (const auto& h : held) asking[h.a].insert(h.sender);
  for (const auto& [account, senders] : asking) {
    auto wrote =
        store.screener().wrote_before(account, std::vector<std::string>(senders.begin(), senders.end()), since_ms);
    if (!wrote) return Err(turn_fault(wrote.error()));
    for (auto& sender : *wrote) before.known.emplace(account, std::move(sender));
  }
  std::erase_if(held, known);
  return {};
}

}  // namespace

void Triager::screen_turn() {
  const auto failed = [](const Fault& f) { log::note("screener: new mail not screened", f); };
  auto state = owner_.store().screener().screening();
  if (!state) return failed(turn_fault(state.error()));
  if (!*state) return;
  const auto [since_ms, seen] = **state;

  std::vector<Held> held;
  std::int64_t cursor = seen;
  for (;;) {
    auto page = owner_.store().screener().to_screen(since_ms, cursor, kScreenPage);
    if (!page) return failed(turn_fault(page.error()));
    for (auto& h : page->held)
      if (needs_.fetches(h.a)) held.push_back(std::move(h));
    cursor = page->next;
    if (!page->full) break;
  }
  if (!held.empty()) {
    if (auto r = drop_known(owner_.store(), owner_.profile(), since_ms, held); !r) return failed(r.error());
  }

  const std::int64_t now = orvel_core::time::now_ms();
  std::vector<Key> keys;
  std::set<std::string> accounts;
  for (const auto& h : held) {
    if (!needs_.require_mail_writes(h.a)) continue;
    auto targets = owner_.store().write_back().scoped_targets("@inboxes", h.a, h.conversation);
    if (!targets) return failed(turn_fault(targets.error()));
    // Older mail, or mail from someone else, in the conversation: not new.
    auto fresh = owner_.store().screener().only_new(h, *targets, seen);
    if (!fresh) return failed(turn_fault(fresh.error()));
    if (!*fresh) continue;
    auto recorded = owner_.store().screener().screen(h, now);
    if (!recorded) return failed(turn_fault(recorded.error()));
    auto queued = owner_.store().write_back().queue_mail(h.a, h.conversation, *targets, MailAction::Archive{}, now);
    if (!queued) {
      const auto* refused = std::get_if<orvel_store::Error::Invalid>(&queued.error().v);
      if (!refused) return failed(turn_fault(queued.error()));
      log::note("screener: mail can't be held", queued.error().message());
      if (*recorded) {
        if (auto r = owner_.store().screener().unscreen(h); !r) return failed(turn_fault(r.error()));
      }
      continue;
    }
    keys.push_back(Key{h.a, h.conversation});
    accounts.insert(h.a);
  }
  for (const auto& account : accounts) {
    if (auto r = needs_.schedule_mail(account); !r) return failed(r.error());
  }
  if (!keys.empty()) {
    log::note("screener: held new senders' mail", keys.size());
    if (auto r = owner_.changed(std::vector<std::string>(accounts.begin(), accounts.end()), std::move(keys),
                                Changed{.directory = true, .list = true, .reader = true});
        !r)
      return failed(r.error());
  }
  if (auto r = owner_.store().screener().screened_back(); !r) return failed(turn_fault(r.error()));
  if (cursor > seen) {
    if (auto r = owner_.store().screener().screener_seen(cursor); !r) return failed(turn_fault(r.error()));
  }
}

}  // namespace orvel_engine::worker
