#pragma once

// Reader timing and reader checks: `earlier-timing` pages back through a long
// conversation and times the bodies of the earlier page with several requests
// in flight; `preview-timing` drives an IMAP account's preview lane until it
// rests; `read-close-check` checks that only the close of a conversation's
// current open is taken, and only once.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orvel_api/accounts_directory.hpp"
#include "orvel_api/command/command.hpp"
#include "orvel_api/reader_page.hpp"
#include "orvelctl/engine_session.hpp"
#include "orvelctl/reading/view_commands.hpp"

namespace orvelctl::engine {

// The bound of the backfill wait and the hydration phase together.
inline constexpr std::chrono::seconds kEarlierLimit{1800};
// At most this many hydrations are outstanding at once.
inline constexpr std::size_t kHydrationWindow = 8;
// How long the preview lane and the reader of a new open may take.
inline constexpr std::chrono::seconds kPreviewLimit{60};
inline constexpr std::chrono::seconds kReopenLimit{60};

// The page of a reader answer; "invalid reader reply" for an answer of
// another kind.
orvel_core::Result<orvel_api::reader::ReaderPage, std::string> timing_page(
    Link& link, orvel_api::command::Command request);

// Submits a sync of `account` and waits until the sync has committed a page
// or answered; a fault ends it with its text, the deadline or the engine's
// stop with "backfill did not start".
Outcome backfill_started(Link& link, const std::string& account, Instant deadline);

// The hydration line from the result times (whole ms since the phase began,
// in arrival order).
std::string hydrate_line(std::size_t asked, const std::vector<std::uint64_t>& times,
                         std::size_t failed, std::uint64_t start_epoch_ms);

// The preview-timing line from an account's prefetch status.
std::string prefetch_line(const orvel_api::accounts::PrefetchStatus& prefetch);

// The commands, `words` holding the command word first.
Outcome earlier_timing(Link& link, Words words);
Outcome preview_timing(Link& link, Words words);
Outcome read_close_check(Link& link, Words words);

}  // namespace orvelctl::engine
