// One pulled page of a sync run: taken into the store, the conversations it
// touched announced, and the account's watch brought up to date.

#include <set>

#include "orvel_engine/worker/worker.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/ingest.hpp"

namespace orvel_engine::worker {

using orvel_core::Err;
using orvel_core::Result;

namespace {

// The conversation of a stored message, or none when it is unknown.
Result<std::optional<std::string>, Fault> conversation_for(orvel_store::Store& store, std::string_view account,
                                                           std::string_view entry) {
  auto c = store.connection().query_optional<std::string>("SELECT conversation FROM entries WHERE a=?1 AND id=?2",
                                                          account, entry);
  if (!c) return Err(orvel_store::to_fault(c.error()));
  return std::move(*c);
}

}  // namespace

Result<void, Fault> Worker::take_page(Push::Page& p) {
  auto found = sync_runs.watches.find(p.account);
  if (found == sync_runs.watches.end() || found->second.generation != p.generation) return Err(Fault(Fault::Stale{}));

  std::set<orvel_api::list::Key> touched;
  std::vector<std::string> lookups;
  std::uint64_t added = 0, removed = 0, flags = 0, labels = 0;
  const bool history = p.cursor == "gmail-history-v1";
  auto touch = [&](std::string_view entry) -> Result<void, Fault> {
    ORVEL_TRY_ASSIGN(auto c, conversation_for(store, p.account, entry));
    if (c) touched.emplace(p.account, std::move(*c));
    return {};
  };
  for (const auto& change : p.page.changes) {
    if (const auto* e = std::get_if<orvel_source::Change::Entry>(&change.v)) {
      ++added;
      // No agent-server link exists yet, so no message counts as new mail.
      if (history)
        touched.emplace(p.account, e->value.conversation);
      else
        lookups.push_back(e->value.id);
    } else if (const auto* f = std::get_if<orvel_source::Change::Flags>(&change.v)) {
      if (auto r = touch(f->entry); !r) return r;
      ++flags;
    } else if (const auto* l = std::get_if<orvel_source::Change::Labels>(&change.v)) {
      if (auto r = touch(l->entry); !r) return r;
      ++labels;
    } else if (const auto* pl = std::get_if<orvel_source::Change::Place>(&change.v)) {
      if (auto r = touch(pl->entry); !r) return r;
      ++labels;
    } else if (const auto* rm = std::get_if<orvel_source::Change::RemoveEntry>(&change.v)) {
      if (auto r = touch(rm->entry); !r) return r;
      ++removed;
    }
  }
  const auto pulled = std::chrono::steady_clock::now();
  const bool complete = std::holds_alternative<orvel_source::PageEnd::Done>(p.page.end.v);
  auto ingested = store.ingest_page(p.account, p.cursor, p.page);
  if (!ingested) return Err(orvel_store::to_fault(ingested.error()));
  for (const auto& entry : ingested->relabelled) {
    ++labels;
    if (auto r = touch(entry); !r) return r;
  }
  for (const auto& entry : lookups)
    if (auto r = touch(entry); !r) return r;

  if (added + removed + flags + labels > 0) {
    const bool whole = added > 0 && touched.empty();
    auto r = changed({p.account}, std::vector<orvel_api::list::Key>(touched.begin(), touched.end()),
                     Changed{.directory = true, .list = true, .reader = true, .whole_account = whole});
    if (!r) return r;
  }
  auto again = sync_runs.watches.find(p.account);
  if (again == sync_runs.watches.end()) return Err(Fault(Fault::Stale{}));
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
  notify_account(p.account);
  return {};
}

}  // namespace orvel_engine::worker
