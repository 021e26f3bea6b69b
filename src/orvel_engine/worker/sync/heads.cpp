// Head checks of IMAP accounts: one page of the inbox's newest changes,
// pulled by a task of its own and taken in by the owner without moving the
// stored cursor; and the end of every head check, whose Gmail pages are
// taken in by gmail_heads.cpp. The checks are started in runs.cpp.

#include <utility>

#include "orvel_api/fault_client.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/worker/accounts/accounts.hpp"
#include "orvel_engine/worker/accounts/google.hpp"
#include "orvel_engine/worker/mesh/link.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/records.hpp"
#include "orvel_engine/worker/sync/sync.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/reading/reader_reads.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::uint64_t kInboxHeadLimit = 32;

asio::awaitable<Result<orvel_source::ChangePage, Fault>> pull_inbox_head(
    const std::filesystem::path& profile, const std::string& account, const Remote& remote,
    const std::shared_ptr<SourceOpener>& opener) {
  auto opened = co_await opener->open(remote, profile);
  if (!opened) co_return Err(std::move(opened).error());
  std::optional<std::string> inbox;
  for (const auto& c : opened->discovery.collections) {
    if (c.role != orvel_source::CollectionRole::Inbox) continue;
    inbox = c.id;
    break;
  }
  Result<orvel_source::ChangePage, Fault> out = Err(Fault(Fault::Invalid{}));
  if (inbox) {
    // The store the opening read the profile from, or one of its own.
    orvel_store::Result<orvel_store::Store> reader =
        opened->reader ? orvel_store::Result<orvel_store::Store>(std::move(*opened->reader))
                       : orvel_store::Store::open(profile, false);
    if (!reader) {
      out = Err(orvel_store::to_fault(reader.error()));
    } else if (auto stored = reader->intake().progress(account, *inbox); !stored) {
      out = Err(orvel_store::to_fault(stored.error()));
    } else {
      // A named request moved into the call: a braced temporary handed
      // straight to a coroutine is freed twice by this compiler.
      orvel_source::PullRequest request{*inbox, stored->checkpoint, stored->continuation, kInboxHeadLimit, true};
      auto page = co_await opened->source->pull(std::move(request));
      if (page) {
        out = std::move(*page);
      } else {
        out = Err(Fault::from(page.error()));
      }
    }
  }
  if (auto closed = co_await opened->source->close(); !closed)
    log::note("head check close failed", Fault::from(closed.error()));
  co_return out;
}

asio::awaitable<Done> inbox_head_task(std::filesystem::path profile, std::string account, Remote remote,
                                      std::shared_ptr<SourceOpener> opener, std::uint64_t generation) {
  auto outcome = co_await pull_inbox_head(profile, account, remote, opener);
  co_return Done(Done::Head{std::move(account), generation, std::move(outcome)});
}

}  // namespace

Result<void, Fault> Sync::look_inbox(const std::string& account, std::optional<std::uint64_t> asked) {
  ORVEL_TRY_ASSIGN(Remote where, remote(account));
  where.load = true;
  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) return Err(Fault(Fault::Stale{}));
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));
  HeadWatch head;
  if (asked) head.waiters.push_back(*asked);
  head.task = owner_.jobs().spawn(rt->executor(), inbox_head_task(owner_.profile(), account, std::move(where),
                                                                  runs_.opener(), found->second.generation));
  runs_.head_watches().insert_or_assign(account, std::move(head));
  return {};
}

void Sync::drop_head(const std::string& account) {
  auto head = runs_.head_watches().extract(account);
  if (!head) return;
  if (head.mapped().task) head.mapped().task->abort();
  for (const auto id : head.mapped().waiters) owner_.reply(id, Outcome(Err(Fault(Fault::Stale{}))));
}

asio::awaitable<void> Sync::finish_head(Done::Head& done) {
  auto found = runs_.watches.find(done.account);
  if (found == runs_.watches.end() || found->second.generation != done.generation) co_return;
  auto head = runs_.head_watches().extract(done.account);
  if (!head) co_return;
  const std::string& account = done.account;

  auto taken_imap = [&]() -> Result<orvel_api::answer::Delta, Fault> {
    if (!done.outcome) return Err(std::move(done.outcome).error());
    orvel_source::ChangePage& page = *done.outcome;
    orvel_api::answer::Delta delta;
    delta.pages = 1;
    delta.visible_check = true;
    delta.complete = true;
    for (auto& change : page.changes) {
      if (auto* entry = std::get_if<orvel_source::Change::Entry>(&change.v)) {
        auto known = owner_.store().reader_reads().entry_conversation(account, entry->value.id);
        if (!known) return Err(orvel_store::to_fault(known.error()));
        if (!*known) {
          ++delta.added;
          continue;
        }
        // The profile keeps its copy; only where it lies and its flags are taken.
        orvel_source::Change::Place place{entry->value.id, std::move(entry->value.boxes), entry->value.unread, entry->value.starred};
        change = orvel_source::Change(std::move(place));
      } else if (std::holds_alternative<orvel_source::Change::Place>(change.v)) {
        ++delta.labels;
      } else if (const auto* removed = std::get_if<orvel_source::Change::RemoveEntry>(&change.v)) {
        auto known = owner_.store().reader_reads().entry_conversation(account, removed->entry);
        if (!known) return Err(orvel_store::to_fault(known.error()));
        if (*known) ++delta.removed;
      }
    }
    // The rest of a long inbox is read by a sync run, at once.
    if (std::holds_alternative<orvel_source::PageEnd::More>(page.end.v) && !runs_.sync_tasks.contains(account))
      found->second.next_sync = std::chrono::steady_clock::now();
    if (!page.changes.empty()) {
      if (auto r = owner_.store().intake().ingest_target(account, page.changes); !r)
        return Err(orvel_store::to_fault(r.error()));
      needs_.autopilot_turn();
      if (auto r = needs_.prepare_arrivals(); !r) log::note("prepare arrivals", r.error());
      if (needs_.fetches(account)) needs_.screen_turn();
      if (auto r = owner_.changed({account}, {}, Changed{.directory = true, .list = true, .reader = true}); !r)
        return Err(std::move(r).error());
      if (needs_.fetches(account)) {
        needs_.views().resume_warm(account);
        if (auto r = needs_.warm(account); !r) return Err(std::move(r).error());
        needs_.prefetch_images(false);
      }
    }
    found->second.looked_ms = orvel_core::time::now_ms();
    const std::int64_t now_ms = orvel_core::time::now_ms();
    if (auto r = sync_records::record_sync_time(owner_.store(), account, now_ms); !r)
      return Err(orvel_store::to_fault(r.error()));
    found->second.last_head_ms = now_ms;
    return delta;
  };
  Result<orvel_api::answer::Delta, Fault> taken = Err(Fault(Fault::Stale{}));
  if (!needs_.accounts().gmail_clients().contains(account)) {
    taken = taken_imap();
  } else if (!done.outcome) {
    taken = Err(std::move(done.outcome).error());
  } else {
    taken = co_await take_gmail_head(account, *done.outcome, head.mapped().peek);
  }

  if (taken) {
    needs_.reachable(account);
    if (needs_.mesh_link().joined()) {
      needs_.mesh_link().roles.reachable.insert(account);
      // A full look at the account's history reached the provider's head.
      if (!head.mapped().peek && taken->complete) needs_.read_to_its_end(account);
    }
  }
  if (!taken) {
    const Fault& fault = taken.error();
    const auto* provider = std::get_if<Fault::Provider>(&fault.v);
    if (std::holds_alternative<Fault::Offline>(fault.v) || std::holds_alternative<Fault::AuthRequired>(fault.v) ||
        (provider && provider->value.kind == orvel_source::FailureKind::Unavailable))
      needs_.pause_warm(account);
    if (auto r = needs_.accounts().grant_error(account, fault); !r) log::note("grant_error failed", r.error());
  }
  for (const auto id : head.mapped().waiters) {
    if (taken) {
      owner_.reply(id, Outcome(orvel_api::answer::Answer(orvel_api::answer::Answer::Synced{*taken})));
    } else {
      owner_.reply(id, Outcome(Err(taken.error())));
    }
  }
}

}  // namespace orvel_engine::worker
