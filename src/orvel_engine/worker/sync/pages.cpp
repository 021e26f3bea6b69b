// One pulled page of a sync run: taken into the store, the conversations it
// touched announced, and the account's watch brought up to date.

#include <set>

#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

// The conversation of a stored message, or none when it is unknown.
Result<std::optional<std::string>, Fault> conversation_for(orvel_store::Store& store, std::string_view account,
                                                           std::string_view entry) {
  auto c = store.reader_reads().entry_conversation(account, entry);
  if (!c) return Err(orvel_store::to_fault(c.error()));
  return std::move(*c);
}

// Messages dated at or after the agent server's last connect are new mail;
// while it is not connected none is. A row that cannot be read counts as
// not connected.
std::optional<std::int64_t> new_mail_cutoff(orvel_store::Store& store) {
  auto at = store.connection().query_optional<std::optional<std::int64_t>>(
      "SELECT at_ms FROM morvane WHERE singleton=1 AND active=1");
  if (!at || !*at) return std::nullopt;
  return **at;
}

}  // namespace

boost::asio::awaitable<Result<void, Fault>> Sync::take_page(Push::Page& p) {
  auto found = runs_.watches.find(p.account);
  if (found == runs_.watches.end() || found->second.generation != p.generation)
    co_return Err(Fault(Fault::Stale{}));

  const auto cutoff = new_mail_cutoff(owner_.store());
  std::set<orvel_api::list::Key> touched;
  std::vector<std::string> lookups;
  std::uint64_t added = 0, removed = 0, flags = 0, labels = 0;
  bool new_mail = false;
  const bool history = p.cursor == "gmail-history-v1";
  auto touch = [&](std::string_view entry) -> Result<void, Fault> {
    ORVEL_TRY_ASSIGN(auto c, conversation_for(owner_.store(), p.account, entry));
    if (c) touched.emplace(p.account, std::move(*c));
    return {};
  };
  for (const auto& change : p.page.changes) {
    if (const auto* e = std::get_if<orvel_source::Change::Entry>(&change.v)) {
      ++added;
      if (cutoff && e->value.date_ms >= *cutoff) new_mail = true;
      if (history)
        touched.emplace(p.account, e->value.conversation);
      else
        lookups.push_back(e->value.id);
    } else if (const auto* f = std::get_if<orvel_source::Change::Flags>(&change.v)) {
      if (auto r = touch(f->entry); !r) co_return r;
      ++flags;
    } else if (const auto* l = std::get_if<orvel_source::Change::Labels>(&change.v)) {
      if (auto r = touch(l->entry); !r) co_return r;
      ++labels;
    } else if (const auto* pl = std::get_if<orvel_source::Change::Place>(&change.v)) {
      if (auto r = touch(pl->entry); !r) co_return r;
      ++labels;
    } else if (const auto* rm = std::get_if<orvel_source::Change::RemoveEntry>(&change.v)) {
      if (auto r = touch(rm->entry); !r) co_return r;
      ++removed;
    }
  }
  const auto pulled = std::chrono::steady_clock::now();
  const bool complete = std::holds_alternative<orvel_source::PageEnd::Done>(p.page.end.v);
  auto ingested = owner_.store().intake().ingest_page(p.account, p.cursor, p.page);
  if (!ingested) co_return Err(orvel_store::to_fault(ingested.error()));
  // A relabelling the store made counts again, beside the change that caused it.
  for (const auto& entry : ingested->relabelled) {
    ++labels;
    if (auto r = touch(entry); !r) co_return r;
  }
  // The provider's counts are compared once their stream ended a pass.
  if (complete) {
    if (auto r = settle_provider_counts(p.account); !r) log::note("provider counts", r.error());
  }
  for (const auto& entry : lookups)
    if (auto r = touch(entry); !r) co_return r;

  std::optional<orvel_api::list::Key> open_touched;
  if (const auto& open = needs_.views().open_reader(); open && added > 0 && touched.contains(open->first))
    open_touched = open->first;
  if (added > 0) {
    needs_.autopilot_turn();
    needs_.prefetch_images(false);
  }
  const bool fetched_here = needs_.fetches(p.account);
  if (new_mail && fetched_here) {
    needs_.views().resume_warm(p.account);
    if (auto r = needs_.warm(p.account); !r) co_return r;
    auto classifying = needs_.open_turn(needs_.grace_for(p.account), true);
    co_await std::move(classifying);
  }
  // New senders' first mail is held out of the inbox while the screener is on.
  if (added > 0 && fetched_here) needs_.screen_turn();

  const std::uint64_t changes = added + removed + flags + labels;
  if (changes > 0) {
    const bool whole = added > 0 && touched.empty();
    auto r = owner_.changed({p.account}, std::vector<orvel_api::list::Key>(touched.begin(), touched.end()),
                     Changed{.directory = true, .list = true, .reader = true, .whole_account = whole});
    if (!r) co_return r;
  }
  auto again = runs_.watches.find(p.account);
  if (again == runs_.watches.end()) co_return Err(Fault(Fault::Stale{}));
  Watch& w = again->second;
  if (complete && p.cursor == "gmail-visible-history-v1") {
    w.visible_pass = false;
    w.visible_pass_ms = orvel_core::time::LocalClock::now().now_ms;
  }
  const auto took = std::chrono::steady_clock::now() - pulled;
  w.delta.last_commit.emplace(pulled, took);
  w.delta.max_commit_us = std::max<std::uint64_t>(
      w.delta.max_commit_us, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  w.delta.pages += p.page_count;
  w.delta.added += added;
  w.delta.removed += removed;
  w.delta.flags += flags;
  w.delta.labels += labels;
  w.state = orvel_api::accounts::SyncState::Syncing{w.delta.pages};
  needs_.accounts().notify_account(p.account);
  if (open_touched) {
    if (auto r = needs_.advance_open(*open_touched); !r) co_return r;
  }
  // Changes that brought no new mail still warm the bodies, except on a
  // Gmail account's other streams, whose history pass warms them.
  if (!new_mail && changes > 0 && (history || !needs_.accounts().gmail_api(p.account))) {
    needs_.views().resume_warm(p.account);
    if (auto r = needs_.warm(p.account); !r) co_return r;
  }
  co_return Result<void, Fault>();
}

}  // namespace orvel_engine::worker
