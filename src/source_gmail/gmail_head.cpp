// A head check of a Gmail account: the cheap look at its newest changes
// that the engine makes between sync runs. It follows the visible history
// from a stored position, or only peeks at the inbox while a sync run owns
// that position.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "source_gmail/gmail.hpp"

namespace source_gmail {

namespace gmail_head {

using orvel_source::ChangePage;
using orvel_source::PageEnd;

// A head check reads at most this many messages of one history page.
constexpr uint64_t kHeadLimit = 64;

}  // namespace gmail_head

Pending<orvel_source::ChangePage> Gmail::check_visible(orvel_source::Progress start, bool peek,
                                                       bool inventory_pending, EntryLoader lookup) {
  using namespace gmail_head;
  auto checked = co_await verify_identity();
  if (!checked) co_return orvel_core::Err(std::move(checked).error());

  if (peek && (start.continuation || start.checkpoint)) {
    // The stored position stays where it is.
    ChangePage page;
    if (start.continuation)
      page.end = PageEnd{PageEnd::More{*start.continuation}};
    else
      page.end = PageEnd{PageEnd::Done{*start.checkpoint}};
    auto added = co_await newest_inbox(page, lookup);
    if (!added) co_return orvel_core::Err(std::move(added).error());
    co_await provider_counts(page.changes);
    co_return std::move(page);
  }

  if (!peek) {
    std::optional<HistoryWalk> walk;
    if (start.continuation) {
      // Unreadable text is no position at all: the profile gives a new one.
      if (auto read = Cursor::read(*start.continuation)) {
        auto* history = std::get_if<Cursor::History>(&read->v);
        if (!history) co_return orvel_core::Err(SourceError(SourceError::InvalidCheckpoint{}));
        walk = HistoryWalk{.start = std::move(history->start),
                           .page = std::move(history->page),
                           .after = std::move(history->after),
                           .visible = true,
                           .only_inbox = inventory_pending,
                           .limit = kHeadLimit};
      }
    } else if (start.checkpoint) {
      walk = HistoryWalk{.start = *start.checkpoint,
                         .visible = true,
                         .only_inbox = inventory_pending,
                         .limit = kHeadLimit};
    }
    if (walk) {
      std::optional<SourceResult<ChangePage>> read;
      {
        // The entries are held for the one page only: the newest inbox
        // mail below takes them itself.
        auto held = co_await entries.lock();
        read = co_await history(*held, std::move(*walk), lookup);
      }
      if (!*read) co_return orvel_core::Err(std::move(*read).error());
      ChangePage page = std::move(**read);
      if (!std::holds_alternative<PageEnd::Done>(page.end.v)) {
        auto added = co_await newest_inbox(page, lookup);
        if (!added) co_return orvel_core::Err(std::move(added).error());
      }
      co_return std::move(page);
    }
  }

  auto found = co_await profile();
  if (!found) co_return orvel_core::Err(std::move(found).error());
  ChangePage page;
  page.end = PageEnd{PageEnd::Done{std::move(found->history_id.value)}};
  co_return std::move(page);
}

}  // namespace source_gmail
