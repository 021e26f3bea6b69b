// The one entry through which the engine reads a Gmail account: a pull of
// one of the account's three streams turns the stored texts into a walk
// position, runs one walk under the locks it needs and hands its page back
// with the account-wide facts discovery left behind.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "source_gmail/gmail.hpp"
#include "source_gmail/walk_steps.hpp"

namespace source_gmail {

namespace gmail_pull {

using orvel_source::ChangePage;
using orvel_source::PageEnd;

constexpr uint64_t kHistoryLimit = 256;
constexpr uint64_t kVisibleLimit = 64;
constexpr size_t kSweepReads = 6;

SourceError refused() { return SourceError(SourceError::InvalidCheckpoint{}); }

// The cursor a history-stream pull walks from, or the failure that ends it.
Pending<Cursor> main_cursor(Gmail& gmail, const orvel_source::PullRequest& request) {
  if (request.continuation) {
    auto read = Cursor::read(*request.continuation);
    if (!read) co_return orvel_core::Err(refused());
    co_return std::move(*read);
  }
  if (request.checkpoint) co_return Cursor(Cursor::History{.start = *request.checkpoint});
  // A new listing pass: it starts at the history id discovery left behind,
  // or the profile's when there is none.
  std::string generation = new_generation();
  auto latest = co_await gmail.latest_history.lock();
  std::optional<std::string> base = std::exchange(*latest, std::nullopt);
  if (!base) {
    auto profile = co_await gmail.profile();
    if (!profile) co_return orvel_core::Err(std::move(profile).error());
    base = std::move(profile->history_id.value);
  }
  co_return Cursor(Cursor::Scan{.pass = Pass::Inbox,
                                .generation = std::move(generation),
                                .base = std::move(*base),
                                .page = std::nullopt});
}

using Read = orvel_core::Result<Got, SourceError>;

// Re-reads the stored entries the latest listing did not see, to find the
// messages deleted on the server.
Pending<ChangePage> sweep(Gmail& gmail, Entries& entries, Cursor::Sweep position, uint64_t limit) {
  std::vector<std::string> stale;
  for (const auto& [id, entry] : entries) {
    if (entry.generation == position.generation) continue;
    stale.push_back(id);
    if (stale.size() > limit) break;
  }
  const bool more = stale.size() > limit;
  if (more) stale.pop_back();

  // Every id is checked before a read starts: a foreign id ends the pull.
  std::vector<std::string> natives;
  natives.reserve(stale.size());
  for (const auto& id : stale) {
    auto native = gmail.native(id);
    if (!native) co_return orvel_core::Err(std::move(native).error());
    natives.emplace_back(*native);
  }

  const std::optional<uint64_t> floor = history_number(position.head);
  ChangePage page;
  auto read = [&](size_t i) -> boost::asio::awaitable<Read> {
    co_return got_of(co_await gmail.fetch(natives[i], false));
  };
  auto use = [&](size_t i, Read got) -> boost::asio::awaitable<SourceResult<void>> {
    if (!got) co_return orvel_core::Err(std::move(got).error());
    co_return co_await settle_reread(gmail, entries, natives[i], std::nullopt, std::move(*got), floor,
                                     position.generation, page.changes);
  };
  auto walked = co_await read_in_order(natives.size(), kSweepReads, read, use);
  if (!walked) co_return orvel_core::Err(std::move(walked).error());

  if (more) {
    auto end = source_gmail::more(Cursor(std::move(position)));
    if (!end) co_return orvel_core::Err(std::move(end).error());
    page.end = std::move(*end);
  } else {
    page.end = PageEnd{PageEnd::Done{std::move(position.head)}};
  }
  co_return std::move(page);
}

// The walk a history-stream cursor stands in.
Pending<ChangePage> walk(Gmail& gmail, Entries& entries, Cursor cursor, uint64_t limit) {
  if (auto* c = std::get_if<Cursor::Scan>(&cursor.v))
    co_return co_await gmail.scan(entries, std::move(c->generation), std::move(c->base),
                                  std::move(c->page), limit, c->pass);
  if (auto* c = std::get_if<Cursor::Chunk>(&cursor.v))
    co_return co_await gmail.chunk(entries, std::move(c->generation), std::move(c->base),
                                   std::move(c->ids), std::move(c->page), false, c->pass);
  if (auto* c = std::get_if<Cursor::History>(&cursor.v)) {
    // Built before the call: GCC 12 can free an aggregate temporary of a
    // coroutine call twice.
    HistoryWalk history{.start = std::move(c->start),
                        .page = std::move(c->page),
                        .generation = std::move(c->generation),
                        .after = std::move(c->after),
                        .limit = limit};
    EntryLoader none;
    co_return co_await gmail.history(entries, std::move(history), std::move(none));
  }
  if (auto* c = std::get_if<Cursor::Relist>(&cursor.v))
    co_return co_await gmail.relist(entries, std::move(*c), limit);
  co_return co_await sweep(gmail, entries, std::get<Cursor::Sweep>(std::move(cursor.v)), limit);
}

Pending<ChangePage> pull_main(Gmail& gmail, orvel_source::PullRequest request) {
  const uint64_t limit = std::min(request.limit, kHistoryLimit);
  auto cursor = co_await main_cursor(gmail, request);
  if (!cursor) co_return orvel_core::Err(std::move(cursor).error());

  std::vector<Change> extra;
  if (std::holds_alternative<Cursor::Scan>(cursor->v) ||
      std::holds_alternative<Cursor::Chunk>(cursor->v))
    co_await gmail.provider_counts(extra);

  auto entries = co_await gmail.entries.lock();
  std::optional<uint64_t> total;
  {
    auto slot = co_await gmail.message_total.lock();
    total = std::exchange(*slot, std::nullopt);
  }
  auto page = co_await walk(gmail, *entries, std::move(*cursor), limit);
  if (!page) co_return orvel_core::Err(std::move(page).error());
  if (total) page->changes.push_back(Change::InventoryEstimate{*total});
  std::move(extra.begin(), extra.end(), std::back_inserter(page->changes));
  co_return std::move(*page);
}

Pending<ChangePage> pull_visible(Gmail& gmail, orvel_source::PullRequest request) {
  Cursor::History position;
  if (request.continuation) {
    auto read = Cursor::read(*request.continuation);
    if (!read || !std::holds_alternative<Cursor::History>(read->v))
      co_return orvel_core::Err(refused());
    position = std::get<Cursor::History>(std::move(read->v));
  } else if (request.checkpoint) {
    position.start = *request.checkpoint;
  } else {
    co_return orvel_core::Err(refused());
  }
  std::optional<std::string> front;
  {
    auto slot = co_await gmail.front_generation.lock();
    front = *slot;
  }
  HistoryWalk walk{.start = std::move(position.start),
                   .page = std::move(position.page),
                   .after = std::move(position.after),
                   .front_generation = std::move(front),
                   .visible = true,
                   .only_inbox = true,
                   .limit = kVisibleLimit};
  EntryLoader none;
  auto entries = co_await gmail.entries.lock();
  co_return co_await gmail.history(*entries, std::move(walk), std::move(none));
}

// The front walk, under the entries' lock, which ends with it.
Pending<ChangePage> front_walk(Gmail& gmail, Front position) {
  auto entries = co_await gmail.entries.lock();
  co_return co_await gmail.front(*entries, std::move(position));
}

Pending<ChangePage> pull_front(Gmail& gmail, orvel_source::PullRequest request) {
  std::optional<Front> position;
  if (request.continuation) position = read_front(*request.continuation);
  if (!position) co_return orvel_core::Err(refused());
  {
    auto slot = co_await gmail.front_generation.lock();
    *slot = position->generation;
  }
  {
    // The front walk reads its own total from the profile.
    auto slot = co_await gmail.message_total.lock();
    slot->reset();
  }
  auto page = co_await front_walk(gmail, std::move(*position));
  if (!page) co_return orvel_core::Err(std::move(page).error());
  co_await gmail.provider_counts(page->changes);
  co_return std::move(*page);
}

}  // namespace gmail_pull

Pending<orvel_source::ChangePage> Gmail::pull(orvel_source::PullRequest request) {
  using namespace gmail_pull;
  if (request.limit == 0) co_return orvel_core::Err(refused());
  if (request.stream == kFrontStream) co_return co_await pull_front(*this, std::move(request));
  if (request.stream == kHistoryStream) co_return co_await pull_main(*this, std::move(request));
  if (request.stream == kVisibleStream) co_return co_await pull_visible(*this, std::move(request));
  co_return orvel_core::Err(refused());
}

}  // namespace source_gmail
