// Head checks of Gmail accounts: one look at the visible history from the
// position the account's streams give, made by a task of its own under a
// request lane that a waiting person promotes, and its page taken into the
// streams by the owner. The checks are started in runs.cpp.

#include "orvel_engine/worker/sync/sync.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/task/blocking.hpp"
#include "orvel_core/task/runtime.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_engine/read/meta.hpp"
#include "orvel_engine/worker/agents/morvane.hpp"
#include "orvel_engine/worker/owner.hpp"
#include "orvel_engine/worker/sync/records.hpp"
#include "orvel_engine/worker/views/views.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_store/reading/reader_reads.hpp"
#include "source_gmail/cursor_front.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/admission.hpp"
#include "source_gmail/http/api.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace gmail = source_gmail;
using orvel_core::Err;
using orvel_core::Result;
using orvel_source::Change;
using orvel_source::ChangePage;
using orvel_source::PageEnd;
using orvel_source::Progress;
using orvel_source::SourceError;

namespace {

// Two minutes without a head result count as a pause.
constexpr std::int64_t kLongPauseMs = 119'999;

using Stored = Result<std::vector<orvel_source::ReplicaEntry>, SourceError>;

// The entries the profile holds among `ids`, read on the blocking pool from
// a store of the lookup's own.
gmail::Pending<std::vector<orvel_source::ReplicaEntry>> stored_ids(std::filesystem::path profile, std::string account,
                                                                   std::vector<std::string> ids) {
  // Copies: an aborted caller frees its frame while the blocking read runs on.
  auto on_store = [profile = std::move(profile), account = std::move(account), ids = std::move(ids)]() -> Stored {
    auto reader = orvel_store::Store::open(profile, false);
    if (!reader) return Err(SourceError(SourceError::Protocol{}));
    auto held = reader->account_book().google_subset(account, ids);
    if (!held) return Err(SourceError(SourceError::Protocol{}));
    return std::move(*held);
  };
  try {
    co_return co_await orvel_core::task::spawn_blocking(std::move(on_store));
  } catch (const std::exception&) {
    co_return Err(SourceError(SourceError::Offline{}));
  }
}

// What one Gmail head task is given.
struct HistoryHead {
  std::filesystem::path profile;
  std::string account;
  std::shared_ptr<const gmail::http::Lane> lane;
  std::shared_ptr<gmail::http::Api> api;
  std::optional<std::string> expected;
  Progress start;
  bool peek = false;
  bool pending = false;
  std::uint64_t generation = 0;
};

asio::awaitable<Result<ChangePage, Fault>> look_visible(HistoryHead& in) {
  auto source = gmail::Gmail::make(in.api, in.account, in.expected, {});
  gmail::EntryLoader lookup = [profile = in.profile, account = in.account](std::vector<std::string> ids) {
    return stored_ids(profile, account, std::move(ids));
  };
  auto page = co_await source->check_visible(std::move(in.start), in.peek, in.pending, std::move(lookup));
  if (!page) co_return Err(Fault::from(page.error()));
  co_return std::move(*page);
}

asio::awaitable<Done> history_head_task(HistoryHead in) {
  auto work = look_visible(in);
  auto outcome = co_await in.lane->run(std::move(work));
  co_return Done(Done::Head{std::move(in.account), in.generation, std::move(outcome)});
}

std::optional<std::uint64_t> floor_number(const Progress& p) {
  auto floor = gmail::history_floor(p);
  if (!floor) return std::nullopt;
  return gmail::history_number(*floor);
}

}  // namespace

Result<void, Fault> Sync::look_history(const std::string& account, std::optional<std::uint64_t> asked) {
  if (auto r = sync_records::mark_check(owner_.store(), account, orvel_core::time::now_ms()); !r)
    return Err(orvel_store::to_fault(r.error()));
  ORVEL_TRY_ASSIGN(Remote where, remote(account));
  if (where.kind != Remote::Kind::Gmail || !where.gmail || !where.google) return Err(Fault(Fault::Invalid{}));
  auto main = owner_.store().intake().progress(account, gmail::kHistoryStream);
  if (!main) return Err(orvel_store::to_fault(main.error()));
  auto visible = owner_.store().intake().progress(account, gmail::kVisibleStream);
  if (!visible) return Err(orvel_store::to_fault(visible.error()));

  // The visible history is followed while the main position has not caught up with it.
  const auto main_floor = floor_number(*main);
  const auto visible_floor = floor_number(*visible);
  Progress start;
  if (main_floor && visible_floor && *main_floor <= *visible_floor)
    start = *visible;
  else
    start.checkpoint = gmail::history_floor(*main);

  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) return Err(Fault(Fault::Stale{}));
  const bool pending = gmail::inventory_pending(*main);
  // A sync run walking the history owns its position: the check only peeks.
  bool peek = false;
  if (main->continuation && runs_.sync_tasks.contains(account)) {
    if (!pending) {
      peek = true;
    } else {
      ORVEL_TRY_ASSIGN(bool front, fronting(account));
      peek = front;
    }
  }
  auto* rt = orvel_core::task::Runtime::current();
  if (!rt) return Err(Fault(Fault::Closed{}));

  auto lane = std::make_shared<const gmail::http::Lane>(gmail::http::Lane::make(asked ? 0 : 1));
  HistoryHead in{owner_.profile(), account, lane, where.gmail, where.google->endpoint, std::move(start), peek, pending,
                 found->second.generation};
  HeadWatch head;
  if (asked) head.waiters.push_back(*asked);
  head.lane = std::move(lane);
  head.peek = peek;
  head.task = owner_.jobs().spawn(rt->executor(), history_head_task(std::move(in)));
  runs_.head_watches().insert_or_assign(account, std::move(head));
  return {};
}

Result<bool, Fault> Sync::fronting(const std::string& account) {
  auto main = owner_.store().intake().progress(account, gmail::kHistoryStream);
  if (!main) return Err(orvel_store::to_fault(main.error()));
  auto front = owner_.store().intake().progress(account, gmail::kFrontStream);
  if (!front) return Err(orvel_store::to_fault(front.error()));
  if (!gmail::front_start(*main, *front)) return false;
  if (auto found = runs_.watches.find(account); found != runs_.watches.end() && found->second.front_flag)
    return true;
  auto visible = owner_.store().intake().progress(account, gmail::kVisibleStream);
  if (!visible) return Err(orvel_store::to_fault(visible.error()));
  return !gmail::front_settled(*main, *front, *visible);
}

Result<void, Fault> Sync::looked(const std::string& account) {
  auto found = runs_.watches.find(account);
  if (found == runs_.watches.end()) return {};
  const std::int64_t now = orvel_core::time::now_ms();
  const std::int64_t before = std::exchange(found->second.looked_ms, now);
  if (before == 0 || now - before <= kLongPauseMs) return {};
  auto main = owner_.store().intake().progress(account, gmail::kHistoryStream);
  if (!main) return Err(orvel_store::to_fault(main.error()));
  if (!gmail::inventory_pending(*main)) return {};
  // After a pause the newest mail comes first again.
  orvel_engine::read::forget_pace(owner_.read(), account);
  Watch& watch = found->second;
  watch.front_flag = true;
  if (watch.writing) return {};
  auto running = runs_.sync_tasks.extract(account);
  if (!running) return {};
  running.mapped().abort();
  watch.run = 0;
  const std::optional<std::uint64_t> asked = std::exchange(watch.asked, std::nullopt);
  const std::optional<std::uint64_t> max_pages = watch.max_pages;
  if (auto r = start_sync(account, asked, max_pages); !r) {
    if (auto again = runs_.watches.find(account); again != runs_.watches.end()) again->second.asked = asked;
    sync_end(account, std::move(r).error());
  }
  return {};
}

asio::awaitable<Result<orvel_api::answer::Delta, Fault>> Sync::take_gmail_head(const std::string& account,
                                                                               ChangePage& page, bool peek) {
  orvel_api::answer::Delta delta;
  delta.pages = 1;
  delta.visible_check = true;
  const auto& link = needs_.agent_link().link;
  const std::int64_t threshold =
      link.active && link.at_ms ? *link.at_ms : std::numeric_limits<std::int64_t>::max();
  bool arrived = false;
  bool only_labels = true;
  for (auto& change : page.changes) {
    if (!std::holds_alternative<Change::Labels>(change.v)) only_labels = false;
    if (auto* entry = std::get_if<Change::Entry>(&change.v)) {
      if (entry->value.date_ms >= threshold) arrived = true;
      auto known = owner_.store().reader_reads().entry_conversation(account, entry->value.id);
      if (!known) co_return Err(orvel_store::to_fault(known.error()));
      if (!*known) {
        ++delta.added;
        continue;
      }
      // The profile keeps its copy; only where it lies and its flags are taken.
      Change::Place place{entry->value.id, std::move(entry->value.boxes), entry->value.unread, entry->value.starred};
      change = Change(std::move(place));
    } else if (std::holds_alternative<Change::Place>(change.v)) {
      ++delta.labels;
    } else if (const auto* removed = std::get_if<Change::RemoveEntry>(&change.v)) {
      auto known = owner_.store().reader_reads().entry_conversation(account, removed->entry);
      if (!known) co_return Err(orvel_store::to_fault(known.error()));
      if (*known) ++delta.removed;
    }
  }

  auto main = owner_.store().intake().progress(account, gmail::kHistoryStream);
  if (!main) co_return Err(orvel_store::to_fault(main.error()));
  const bool running = runs_.sync_tasks.contains(account);
  bool announce = true;
  const auto* done = std::get_if<PageEnd::Done>(&page.end.v);
  std::optional<std::uint64_t> page_at = done ? gmail::history_number(done->value) : std::nullopt;
  std::optional<std::uint64_t> main_at = main->checkpoint ? gmail::history_number(*main->checkpoint) : std::nullopt;
  if (!running && !main->continuation && page_at && main_at && *page_at < *main_at) {
    // Behind the stored position: an older look that nothing may undo.
    delta = {};
    delta.visible_check = true;
    delta.complete = true;
    announce = false;
  }

  if (announce) {
    const std::string_view stream = !running && !main->continuation && main->checkpoint
                                        ? gmail::kHistoryStream
                                        : gmail::kVisibleStream;
    auto stored = owner_.store().intake().progress(account, stream);
    if (!stored) co_return Err(orvel_store::to_fault(stored.error()));
    if (peek) {
      if (stored->continuation)
        page.end = PageEnd{PageEnd::More{*stored->continuation}};
      else if (stored->checkpoint)
        page.end = PageEnd{PageEnd::Done{*stored->checkpoint}};
    }
    done = std::get_if<PageEnd::Done>(&page.end.v);
    delta.complete = done != nullptr;
    const bool nothing_new = page.changes.empty() && done && stored->checkpoint &&
                             done->value == *stored->checkpoint && !stored->continuation;
    if (!nothing_new) {
      auto ingested = owner_.store().intake().ingest_page(account, stream, page);
      if (!ingested) co_return Err(orvel_store::to_fault(ingested.error()));
      delta.labels += ingested->relabelled.size();
      // Label changes the store took as echoes of our own writes set nothing going.
      const bool absorbed = ingested->relabelled.empty() && only_labels;
      if (!absorbed) {
        needs_.autopilot_turn();
        if (auto r = needs_.prepare_arrivals(); !r) log::note("prepare arrivals", r.error());
        if (arrived && needs_.fetches(account)) {
          needs_.views().resume_warm(account);
          if (auto r = needs_.warm(account); !r) co_return Err(std::move(r).error());
          needs_.prefetch_images(false);
          auto classifying = needs_.open_turn(needs_.grace_for(account), true);
          co_await std::move(classifying);
        }
        if (needs_.fetches(account)) needs_.screen_turn();
        if (auto r = owner_.changed({account}, {},
                                    Changed{.directory = true, .list = true, .reader = true, .whole_account = true});
            !r)
          co_return Err(std::move(r).error());
        auto front = fronting(account);
        if (!front) co_return Err(std::move(front).error());
        auto found = runs_.watches.find(account);
        if (found == runs_.watches.end()) co_return Err(Fault(Fault::Stale{}));
        if (!*front && runs_.sync_tasks.contains(account)) {
          // The front settled under a running run: a new run carries on where it was.
          auto task = runs_.sync_tasks.extract(account);
          task.mapped().abort();
          Watch& watch = found->second;
          watch.run = 0;
          const std::optional<std::uint64_t> asked = std::exchange(watch.asked, std::nullopt);
          const std::optional<std::uint64_t> max_pages = watch.max_pages;
          const orvel_api::answer::Delta so_far = watch.delta;
          const orvel_api::accounts::SyncState state = watch.state;
          std::optional<std::uint64_t> rest;
          if (max_pages) rest = *max_pages > so_far.pages ? *max_pages - so_far.pages : 0;
          if (auto r = start_sync(account, asked, rest); !r) {
            Fault fault = std::move(r).error();
            if (auto again = runs_.watches.find(account); again != runs_.watches.end())
              again->second.asked = asked;
            sync_end(account, fault);
            co_return Err(std::move(fault));
          }
          if (auto again = runs_.watches.find(account); again != runs_.watches.end()) {
            again->second.max_pages = max_pages;
            again->second.delta = so_far;
            again->second.state = state;
          }
        }
        needs_.views().resume_warm(account);
        if (const auto& open = needs_.views().open_reader(); open && open->first.account == account) {
          const orvel_api::list::Key key = open->first;
          if (auto r = needs_.advance_open(key); !r) co_return Err(std::move(r).error());
        }
        if (auto r = needs_.warm(account); !r) co_return Err(std::move(r).error());
      }
    }
    auto found = runs_.watches.find(account);
    if (found == runs_.watches.end()) co_return Err(Fault(Fault::Stale{}));
    owner_.notice(orvel_api::answer::Notice(orvel_api::answer::Notice::Account{account, found->second.state, delta}));
  }

  if (auto r = looked(account); !r) log::note("looked after a pause", r.error());
  const std::int64_t now_ms = orvel_core::time::now_ms();
  if (auto r = sync_records::record_sync_time(owner_.store(), account, now_ms); !r)
    co_return Err(orvel_store::to_fault(r.error()));
  if (auto found = runs_.watches.find(account); found != runs_.watches.end())
    found->second.last_head_ms = now_ms;
  co_return delta;
}

}  // namespace orvel_engine::worker
