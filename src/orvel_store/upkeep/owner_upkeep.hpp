#pragma once

// The owner's upkeep role: the store services the engine's owner calls at
// its start and on every turn of its loop (the outgoing feed, held sends and
// draft cleanups, move witnesses and write claims, outgoing blobs, the
// new-mail feed's start and end), its timers and its quit (the retry time of
// unreadable messages, the saved Gmail request budget, interrupted sends)
// and the sync outcomes it records. An OwnerUpkeep is a view over one
// Store's connection (Store::owner_upkeep()); it holds no state of its own
// and lives no longer than the store. Every operation is for the owner's
// writable store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/mail_box.hpp"
#include "orvel_api/mail_change.hpp"
#include "orvel_source/account_records.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/upkeep/owner_records.hpp"

namespace orvel_store::upkeep {

class OwnerUpkeep {
 public:
  explicit OwnerUpkeep(Connection& conn) noexcept : conn_(conn) {}

  // ---- the owner's services (owner_services.cpp) ----
  // Creates, on this store's connection only, the temporary table
  // outgoing_delta and the triggers that record every change of a submission
  // in it. Idempotent on one connection; a reopened connection needs it again.
  Result<void> watch_outgoing();
  // The recorded changes in submission id order; the feed is emptied when
  // something was read. A bad row fails the take and leaves the feed as it is.
  Result<std::vector<orvel_api::mail::OutgoingChange>> take_outgoing_changes();
  // The earliest due time of the account's held submissions; none when it has none.
  Result<std::optional<std::int64_t>> next_hold(std::string_view account);
  // The earliest due time of the account's cleanups that wait on no send.
  Result<std::optional<std::int64_t>> draft_cleanup_next(std::string_view account);
  // Moves the account's free-standing cleanups due within 9000 ms of the
  // database's clock (overdue ones included) to that clock plus 9000 ms.
  Result<void> draft_cleanup_defer(std::string_view account);
  // Stores the witnesses (replacing earlier ones of the same jobs), in one transaction.
  Result<void> set_witnesses(const std::vector<owner_services::Witness>& witnesses);
  // Claims `job` for sending: false when its stored state is no longer the
  // state `job` shows (nothing stays then). A job claimed from "queued" takes
  // `patches` as its new patch list; the fields it drops are set locally at
  // once, with their label echoes expected. A job claimed from "uncertain"
  // keeps its stored patches.
  Result<bool> claim(const orvel_api::mail::Job& job,
                     const std::vector<owner_services::Patch>& patches,
                     const std::optional<std::string>& witness);
  // The blob names that drafts, discarded drafts and unfinished submissions
  // still point at.
  Result<std::set<std::string, std::less<>>> referenced_blobs();
  // Removes from `dir`/outgoing-blobs every file that is not a wanted blob,
  // temporary files only once they are over an hour old; the bytes removed.
  // Failures of the file system are ignored.
  Result<std::uint64_t> collect_blobs(const std::filesystem::path& dir);
  // The highest arrival sequence number, 0 when there is none.
  Result<std::int64_t> newest_arrival();
  // Sets the account's arrival base to `now_ms` the first time only: mail of
  // the account is announced from then on.
  Result<void> arrivals_from(std::string_view account, std::int64_t now_ms);
  // Records an 'account.trouble' event with the sync pass's trouble text, or
  // "recovered" without one, when it differs from the account's latest.
  Result<void> note_sync_outcome(std::string_view account, std::optional<std::string_view> trouble);

  // ---- the owner's timers and quit (owner_upkeep.cpp) ----
  // The earliest retry time of the unreadable-message rows; none when no row
  // waits for a retry.
  Result<std::optional<std::int64_t>> next_problem_due();
  // Hands the saved budget to one Gmail client and resets the stored row to
  // no time and level 100, in one transaction. An account without a saved
  // budget gives (0, 0, 0). Fails on the foreign key for an account that is
  // not a Google account.
  Result<owner_services::GoogleBudget> claim_google_budget(std::string_view account);
  // Saves the client's budget for the next run; a time past the largest
  // stored integer is saved as that integer. A level above 100 fails on the
  // table's check; an account that is not a Google account on its foreign key.
  Result<void> release_google_budget(std::string_view account, std::uint64_t until_ms,
                                     std::uint32_t units, std::uint64_t full_ms);
  // Puts a submission that was being handed over ("submitting"), interrupted
  // ("uncertain") or left unconfirmed back in the hold, due at `due_ms`. Any
  // other state, or no such submission, changes nothing and is no error.
  Result<void> requeue_send(std::int64_t submission, std::int64_t due_ms);
  // After a delivery of the account ended without an outcome: its "submitting"
  // sends become "uncertain", and so do its filings in progress.
  Result<void> interrupt_submission(std::string_view account);

 private:
  Connection& conn_;
};

}  // namespace orvel_store::upkeep
