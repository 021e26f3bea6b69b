// A sync run's task. Every position it moves lives only here until the owner
// takes the page in, so a run that ends early leaves the stored positions at
// the last page taken in.

#include "orvel_engine/worker/sync/task.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "orvel_core/task/oneshot.hpp"
#include "orvel_core/task/select.hpp"
#include "orvel_core/time.hpp"
#include "orvel_engine/log.hpp"
#include "orvel_engine/read/mail_facts.hpp"
#include "orvel_store/accounts/account_book.hpp"
#include "orvel_store/error.hpp"
#include "orvel_store/intake/ingest.hpp"
#include "orvel_store/intake/intake.hpp"
#include "orvel_source/reasons.hpp"
#include "orvel_source/unreadable.hpp"
#include "source_gmail/cursor_front.hpp"
#include "source_gmail/gmail.hpp"
#include "source_gmail/http/admission.hpp"
#include "source_imap/common.hpp"

namespace orvel_engine::worker {

namespace asio = boost::asio;
namespace task = orvel_core::task;
using namespace std::chrono;
using orvel_api::accounts::NetworkPath;
using orvel_core::Err;
using orvel_core::Result;

namespace {

constexpr std::int64_t kRecentMs = 1'814'400'000;  // 21 days
constexpr milliseconds kBackfillGap{80};
constexpr seconds kLongestWait{30};
constexpr std::uint64_t kWalkPage = 256;
constexpr std::int64_t kThinInbox = 20;
constexpr seconds kFolderRefresh{21'600};

namespace http = source_gmail::http;
using orvel_source::PageEnd;
using orvel_source::SourceError;

// The request lanes of one run: its own (first served when a command waits
// for it), the background one, and the one of older mail.
struct Lanes {
  http::Lane main;
  http::Lane background = http::Lane::make(1);
  http::Lane backfill = http::Lane::make(3);
};

// One pull on `lane`, with the run's progress and, for older mail, the
// backfill pacer as the hook of the source's inventory reads.
orvel_source::Pending<orvel_source::ChangePage> pull_on(
    RunInputs& in, orvel_source::Source& source, orvel_source::PullRequest request, const http::Lane& lane,
    bool paced) {
  http::Locals values = co_await http::locals();
  values.lane = lane;
  values.history = in.progress;
  if (paced) values.inventory_read = in.backfill;
  co_return co_await http::with_locals(std::move(values), source.pull(std::move(request)));
}

// Hands one push to the owner and waits for its acknowledgement; Closed
// when the owner has gone or dropped the acknowledgement unanswered.
template <class Make>
asio::awaitable<Result<void, Fault>> hand_over(task::Sender<Push>& push, Make make) {
  auto [tx, rx] = task::oneshot<Result<void, Fault>>();
  if (auto sent = co_await push.async_send(make(std::move(tx))); !sent) co_return Err(Fault(Fault::Closed{}));
  auto got = co_await rx.async_wait();
  if (!got) co_return Err(Fault(Fault::Closed{}));
  co_return std::move(*got);
}

bool limited_network(const RunInputs& in) {
  const auto path = in.read->download_path.load();
  return path == NetworkPath::Metered || path == NetworkPath::Constrained;
}

void hold_back(RunInputs& in) { in.held_back->lock()->insert(in.account); }

// The oldest message date a page carries, if any.
std::optional<std::int64_t> oldest_date(const orvel_source::ChangePage& page) {
  std::optional<std::int64_t> out;
  for (const auto& change : page.changes)
    if (const auto* e = std::get_if<orvel_source::Change::Entry>(&change.v))
      out = out ? std::min(*out, e->value.date_ms) : e->value.date_ms;
  return out;
}

// The continuation a page leaves, if the pass goes on.
std::optional<std::string> continuation_of(const orvel_source::ChangePage& page) {
  if (const auto* more = std::get_if<PageEnd::More>(&page.end.v)) return more->value;
  if (const auto* partial = std::get_if<PageEnd::Partial>(&page.end.v)) return partial->value;
  return std::nullopt;
}

std::string walk_detail(const RunInputs& in, const SourceError& e) {
  std::ostringstream os;
  os << in.account << ": " << e;
  return os.str();
}

template <class... Kinds>
bool one_of(const SourceError& e) {
  return (std::holds_alternative<Kinds>(e.v) || ...);
}

// One of the Gmail walks that run before the collections: pulls `stream` on
// the background lane until it is done, each page taken in before the next.
// A walk that the server cannot go on with ends quietly and the run goes on.
asio::awaitable<Result<void, Fault>> gmail_walk(RunInputs& in, Opened& opened, const Lanes& lanes,
                                                orvel_store::Store& reader, std::string_view stream,
                                                orvel_source::Progress at, const orvel_source::Progress& history) {
  const bool front = stream == source_gmail::kFrontStream;
  const std::string name(stream);
  for (;;) {
    orvel_source::PullRequest request{name, at.checkpoint, at.continuation, kWalkPage, false};
    auto page = co_await pull_on(in, *opened.source, std::move(request), lanes.background, false);
    if (!page) {
      const SourceError& e = page.error();
      if (!front && one_of<SourceError::InvalidCheckpoint>(e)) {
        // The history is too old to follow: the visible stream starts again
        // where the front began.
        auto now = reader.intake().progress(in.account, source_gmail::kFrontStream);
        if (!now) co_return Err(orvel_store::to_fault(now.error()));
        auto base = source_gmail::front_base(history, *now);
        if (!base) co_return Result<void, Fault>();
        orvel_source::ChangePage reset{{}, PageEnd{PageEnd::Done{std::move(*base)}}};
        co_return co_await send_page(in.push, std::move(reset), in.account, name, in.generation);
      }
      if (one_of<SourceError::InvalidCheckpoint, SourceError::Limit, SourceError::Protocol>(e)) {
        log::note(front ? "the newest mail's walk stopped" : "the history wasn't followed", walk_detail(in, e));
        co_return Result<void, Fault>();
      }
      co_return Err(Fault::from(e));
    }
    if (const auto* failed = std::get_if<PageEnd::Retry>(&page->end.v))
      co_return Err(Fault(Fault::Provider{failed->value}));
    std::optional<std::string> next = continuation_of(*page);
    auto taken = co_await send_page(in.push, std::move(*page), in.account, name, in.generation);
    if (!taken) co_return Err(std::move(taken).error());
    if (!next) co_return Result<void, Fault>();
    at.continuation = std::move(next);
  }
}

// The newest mail and the visible history of a Gmail account, brought in
// before its inventory goes on.
asio::awaitable<Result<void, Fault>> gmail_walks(RunInputs& in, Opened& opened, const Lanes& lanes,
                                                 orvel_store::Store& reader) {
  in.progress->stage("Gmail new mail", std::nullopt);
  auto history = reader.intake().progress(in.account, source_gmail::kHistoryStream);
  if (!history) co_return Err(orvel_store::to_fault(history.error()));
  auto visible = reader.intake().progress(in.account, source_gmail::kVisibleStream);
  if (!visible) co_return Err(orvel_store::to_fault(visible.error()));
  auto front = reader.intake().progress(in.account, source_gmail::kFrontStream);
  if (!front) co_return Err(orvel_store::to_fault(front.error()));
  const bool wanted = in.front_flag || !source_gmail::front_settled(*history, *front, *visible);
  if (!source_gmail::front_start(*history, *front)) co_return Result<void, Fault>();
  if (wanted) {
    auto start = source_gmail::front_start(*history, *front);
    auto walked = co_await gmail_walk(in, opened, lanes, reader, source_gmail::kFrontStream, std::move(*start), *history);
    if (!walked) co_return walked;
  }
  if (!source_gmail::front_start(*history, *front)) co_return Result<void, Fault>();
  auto from = source_gmail::front_history(*history, *visible);
  if (!from) co_return Result<void, Fault>();
  co_return co_await gmail_walk(in, opened, lanes, reader, source_gmail::kVisibleStream, std::move(*from), *history);
}

// The account's writable folders, listed again when they are due or no
// longer match the folders discovered: none when they are not listed. An
// answer that could not be read leaves them as stored: the run goes on over
// a fresh connection and ends with that failure.
asio::awaitable<Result<std::optional<std::vector<orvel_source::WritableFolder>>, Fault>> writable_folders(
    RunInputs& in, Opened& opened, const Lanes& lanes, std::optional<Fault>& pending) {
  using Out = std::optional<std::vector<orvel_source::WritableFolder>>;
  if (!in.check_folders) co_return Out();
  if (!in.refresh_folders && !collections_changed(opened.discovery.collections, in.folder_names)) co_return Out();
  auto listed = co_await opened.source->write_folders();
  if (listed) co_return Out(std::move(*listed));
  if (!orvel_source::unreadable(listed.error())) co_return Err(Fault::from(listed.error()));
  Fault fault = Fault::from(listed.error());
  auto* provider = std::get_if<Fault::Provider>(&fault.v);
  if (!provider) co_return Err(Fault(Fault::Invalid{}));
  provider->value.domain = orvel_source::intern("client at IMAP SELECT rights: unexpected response");
  pending = std::move(fault);
  auto fresh = co_await lanes.main.run(in.opener->source(in.remote, in.profile));
  if (!fresh) co_return Err(std::move(fresh).error());
  opened.source = std::move(*fresh);
  co_return Out();
}

// A collection the server would not open: an empty page ending in the
// failure is handed over, so that the owner keeps the reason as the
// collection's position and reads it whole once it opens again.
asio::awaitable<Result<void, Fault>> skip_collection(RunInputs& in, const std::string& collection,
                                                     const SourceError& e) {
  orvel_source::ChangePage page{{}, PageEnd{PageEnd::Retry{std::get<SourceError::Provider>(e.v).value}}};
  log::note("a folder would not open", walk_detail(in, e));
  co_return co_await hand_over(in.push, [&](Ack ack) {
    return Push(Push::Page{in.account, collection, in.generation, std::move(page), 0, std::move(ack)});
  });
}

}  // namespace

bool folders_due(bool asked, std::optional<steady_clock::time_point> checked, steady_clock::time_point now) {
  return asked || !checked || now - *checked >= kFolderRefresh;
}

bool collections_changed(const std::vector<orvel_source::Collection>& collections,
                         const std::set<std::string, std::less<>>& names) {
  std::size_t matched = 0;
  for (const auto& c : collections) {
    if (c.role == orvel_source::CollectionRole::All) continue;
    if (!names.contains(c.id)) return true;
    ++matched;
  }
  return matched != names.size();
}

asio::awaitable<Result<void, Fault>> send_page(task::Sender<Push>& push, orvel_source::ChangePage page,
                                               std::string account, std::string stream, std::uint64_t generation) {
  co_return co_await hand_over(push, [&](Ack ack) {
    return Push(Push::Page{std::move(account), std::move(stream), generation, std::move(page), 0, std::move(ack)});
  });
}

PullChoice choose_pull(const PullState& s) {
  PullChoice c;
  const bool own = (s.fresh && s.first) || (s.recent && !s.limited) || (s.limited && s.first && !s.gmail);
  const bool hurried = !own && s.hurry && (s.has_continuation || !s.has_checkpoint);
  const bool settled = !own && !hurried && !s.has_continuation && s.has_checkpoint;
  if (!own && !hurried && !settled) {
    if (s.limited && (s.gmail ? s.inbox_full : !s.first)) {
      c.hold_back = true;
      return c;
    }
    c.backfill = true;
    c.limit = s.throttled ? 2 : 8;
    return c;
  }
  c.hurried = hurried;
  if (s.budget)
    c.limit = 64;
  else if (s.gmail)
    c.limit = s.first && s.has_checkpoint ? 16 : 256;
  else
    c.limit = 32;
  return c;
}

asio::awaitable<Result<bool, Fault>> sync_pass(RunInputs& in) {
  const Lanes lanes{http::Lane::make(in.asked ? 0 : 1)};
  auto opened = co_await lanes.main.run(in.opener->open(in.remote, in.profile));
  if (!opened) co_return Err(std::move(opened).error());
  std::optional<Fault> pending;

  auto folders = co_await writable_folders(in, *opened, lanes, pending);
  if (!folders) co_return Err(std::move(folders).error());

  in.progress->stage("catalog", std::nullopt);
  const std::uint64_t generation = in.generation;
  const std::string& account = in.account;
  auto catalog = co_await hand_over(in.push, [&](Ack ack) {
    std::optional<std::string> caps;
    if (!opened->features.empty()) caps = opened->features;
    return Push(Push::Discovered{account, opened->discovery, std::move(*folders), std::nullopt, generation,
                                 std::move(ack), std::move(caps)});
  });
  if (!catalog) co_return Err(std::move(catalog).error());

  // The store the opening read the profile from serves the run's reads too;
  // a source that read nothing leaves one to open here.
  std::optional<orvel_store::Store> reader = std::move(opened->reader);
  if (!reader) {
    auto own = orvel_store::Store::open(in.profile, false);
    if (!own) co_return Err(orvel_store::to_fault(own.error()));
    reader.emplace(std::move(*own));
  }

  if (in.is_gmail_api && !in.max_pages) {
    auto walked = co_await gmail_walks(in, *opened, lanes, *reader);
    if (!walked) co_return Err(std::move(walked).error());
  }

  bool caught_up = true;
  for (const auto& collection : opened->collections) {
    auto stored = reader->intake().progress(account, collection);
    if (!stored) co_return Err(orvel_store::to_fault(stored.error()));
    orvel_store::Progress position = std::move(*stored);
    PullState state;
    state.gmail = in.is_gmail_api;
    state.fresh = state.recent = !position.checkpoint && !position.continuation;
    for (;;) {
      if (in.max_pages && in.pages >= *in.max_pages) {
        if (pending) co_return Err(std::move(*pending));
        co_return false;
      }
      state.limited = limited_network(in);
      state.has_checkpoint = position.checkpoint.has_value();
      state.has_continuation = position.continuation.has_value();
      state.budget = in.max_pages.has_value();
      state.throttled = in.backfill->slow();
      state.hurry = false;
      state.inbox_full = false;
      if (state.gmail && (!state.fresh || state.limited)) {
        // A thin inbox on a free network, or label changes waiting for the
        // server while the inventory is done, hurries the pull.
        std::optional<std::int64_t> inbox;
        if (in.roomy || state.limited) {
          auto counted = reader->account_book().visible_inbox_count(account);
          if (!counted) co_return Err(orvel_store::to_fault(counted.error()));
          inbox = *counted;
          state.inbox_full = *inbox >= kThinInbox;
        }
        if (!state.fresh) {
          state.hurry = in.roomy && *inbox < kThinInbox;
          if (!state.hurry && !source_gmail::inventory_pending(position)) {
            auto due = reader->account_book().any_label_due(account);
            if (!due) co_return Err(orvel_store::to_fault(due.error()));
            state.hurry = *due;
          }
        }
      }
      const PullChoice choice = choose_pull(state);
      if (choice.hold_back) {
        hold_back(in);
        read::forget_pace(*in.read, account);
        caught_up = false;
        break;
      }
      // Older mail pulled on a free network: nothing is held back any more.
      if (choice.backfill && !state.limited) in.held_back->lock()->erase(account);
      const bool one_page = state.limited && !state.gmail;
      orvel_source::PullRequest request{collection, position.checkpoint, position.continuation, choice.limit, one_page};
      state.fresh = false;
      state.first = false;
      if (state.gmail) in.progress->stage("Gmail inventory", std::nullopt);
      if (choice.backfill) {
        auto waiter = in.progress->waiting(orvel_source::download::WaitReason::Budget);
        co_await task::sleep(kBackfillGap);
      }
      const http::Lane& lane = choice.backfill ? lanes.backfill : choice.hurried ? lanes.background : lanes.main;
      auto page = co_await pull_on(in, *opened->source, std::move(request), lane, choice.backfill);
      if (!page && source_imap::folder_unopened(page.error())) {
        // One folder that will not open keeps neither the others nor the
        // account's later runs from syncing.
        auto skipped = co_await skip_collection(in, collection, page.error());
        if (!skipped) co_return Err(std::move(skipped).error());
        caught_up = false;
        break;
      }
      if (!page) co_return Err(Fault::from(page.error()));

      if (auto oldest = oldest_date(*page)) state.recent = *oldest >= orvel_core::time::now_ms() - kRecentMs;
      if (const auto* partial = std::get_if<PageEnd::Partial>(&page->end.v);
          !state.gmail && partial && partial->value.size() >= 2 && partial->value.ends_with(":0"))
        state.recent = false;
      const bool counted = !state.gmail || !source_gmail::inside_listing(page->end);
      if (counted) ++in.pages;
      std::optional<std::string> next = continuation_of(*page);
      const bool finished = !next;
      if (next) {
        position.continuation = std::move(next);
      } else if (const auto* failed = std::get_if<PageEnd::Retry>(&page->end.v)) {
        if (!pending) pending.emplace(Fault::Provider{failed->value});
      }

      in.progress->stage("commit", std::nullopt);
      auto taken = co_await hand_over(in.push, [&](Ack ack) {
        return Push(Push::Page{account, collection, generation, std::move(*page), counted ? std::uint8_t{1} : std::uint8_t{0},
                               std::move(ack)});
      });
      if (!taken) co_return Err(std::move(taken).error());
      if (finished) break;
      if (one_page) {
        hold_back(in);
        caught_up = false;
        break;
      }
    }
  }
  (void)co_await opened->source->close();
  if (pending) co_return Err(std::move(*pending));
  co_return caught_up;
}

asio::awaitable<Done> sync_run(RunInputs in) {
  in.pages = 0;
  Result<bool, Fault> outcome = false;
  for (;;) {
    nanoseconds remaining{};
    remaining = in.cooldown->lock()->remaining(steady_clock::now());
    if (remaining > kLongestWait) {
      const auto whole = duration_cast<seconds>(remaining);
      const std::uint64_t secs = static_cast<std::uint64_t>(whole.count()) + (remaining > whole ? 1 : 0);
      outcome = Err(Fault(Fault::RateLimited{secs}));
      break;
    }
    if (remaining > nanoseconds::zero()) {
      in.progress->slowdown(steady_clock::now() + remaining);
      co_await task::sleep(remaining);
    }
    // Fresh out of a cooldown, the downloads start slow.
    if (remaining > nanoseconds::zero()) in.backfill->throttled();
    in.progress->stage("connect", std::nullopt);
    outcome = co_await sync_pass(in);
    // A pass that went well leaves the failure count: each later failure
    // without a retry-after waits longer, for the watch's whole life.
    if (outcome) break;
    const Fault& fault = outcome.error();
    if (const auto* limited = std::get_if<Fault::RateLimited>(&fault.v)) {
      in.cooldown->lock()->slow(limited->value);
      continue;
    }
    if (const auto* provider = std::get_if<Fault::Provider>(&fault.v);
        provider && provider->value.kind == orvel_source::FailureKind::RateLimited) {
      in.cooldown->lock()->slow(provider->value.retry_after);
      continue;
    }
    break;
  }
  co_return Done(Done::Sync{std::move(in.account), in.run, std::move(outcome)});
}

}  // namespace orvel_engine::worker
