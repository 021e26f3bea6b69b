#pragma once

// The store services behind the engine owner's timers and its quit sequence:
// the retry time of unreadable messages, the full-text index's backlog and
// its batches, the saved Gmail request budget, putting an interrupted send
// back in the queue, and the threshold of idle compaction.
//
// Every function runs on the owner's writable store, one call at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/json/describe.hpp"
#include "orvel_store/space.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store::owner_services {

// ---- unreadable messages ----
// The earliest retry time of the unreadable-message rows; none when no row
// waits for a retry.
Result<std::optional<std::int64_t>> next_problem_due(Store& store);

// ---- the full-text index ----
// The rows of messages that wait to be indexed; 0 when the queue table does
// not exist.
Result<std::int64_t> search_backlog(Store& store);

// The form a text is given to the index in, and every query word too, so
// that both sides tokenize alike: each pictograph becomes its own token
// " u<hex> ", each CJK character a token of its own, and control characters
// spaces. Never fails; any thread.
std::string index_text(std::string_view text);

// Indexes up to `limit` waiting rows, highest row first, inside the caller's
// transaction: each message's sender, recipients, subject and body replace
// its old index row, and the row leaves the queue. A queued row whose message
// no longer exists just leaves the queue. An index made by an SQLite before
// 3.43 cannot drop single rows, so there the old row stays beside the new
// one. The rows still waiting; 0 when the queue table does not exist. The
// first failing statement ends it.
Result<std::uint64_t> index_dirty(Store& store, std::uint32_t limit);

// One batch of index_dirty in its own transaction; a failure rolls the whole
// batch back, so the queue stays as it was.
Result<void> index_some(Store& store);

// ---- the Gmail request budget ----
// The budget the Gmail client saves between runs: the time it saves with
// the budget, the level (0 to 100) and when the budget is full again.
struct GoogleBudget {
  std::optional<std::uint64_t> until_ms;
  std::uint32_t units = 0;
  std::optional<std::uint64_t> full_ms;
  bool operator==(const GoogleBudget&) const = default;
};
ORVEL_RECORD(GoogleBudget, until_ms, units, full_ms)

// Hands the saved budget to one Gmail client and resets the stored row to
// no time and level 100, in one transaction. An account without a saved
// budget gives (0, 0, 0). Fails on the foreign key for an account that is
// not a Google account.
Result<GoogleBudget> claim_google_budget(Store& store, std::string_view account);
// Saves the client's budget for the next run; a time past the largest
// stored integer is saved as that integer. A level above 100 fails on the
// table's check; an account that is not a Google account on its foreign key.
Result<void> release_google_budget(Store& store, std::string_view account, std::uint64_t until_ms,
                                   std::uint32_t units, std::uint64_t full_ms);

// ---- the send queue ----
// Puts a submission that was being handed over ("submitting"), interrupted
// ("uncertain") or left unconfirmed back in the hold, due at `due_ms`. Any
// other state, or no such submission, changes nothing and is no error.
Result<void> requeue_send(Store& store, std::int64_t submission, std::int64_t due_ms);
// After a delivery of the account ended without an outcome: its "submitting"
// sends become "uncertain", and so do its filings in progress.
Result<void> interrupt_submission(Store& store, std::string_view account);

// ---- idle compaction ----
// Whether a database with this free space gives back enough to be worth a
// full vacuum: at least 64 MiB free and at least a fifth of its size.
bool compaction_worthwhile(const FreeSpace& space) noexcept;

}  // namespace orvel_store::owner_services
