#pragma once

// The store services the engine's owner calls at its start and on every turn
// of its loop: the outgoing change feed, the deadlines of held sends and of
// server draft cleanups, the claims and witnesses of the write-back task, the
// writable folders a discovery reports, the collection of unwanted outgoing
// blobs, and the arrival cursor.
//
// Every function runs on the owner's writable store, one call at a time.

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

namespace orvel_store::owner_services {

// ---- follow-ups ----
// Whether any follow-up exists, in any state.
Result<bool> has_followups(Store& store);

// ---- the outgoing change feed ----
// Creates, on this store's connection only, the temporary table
// outgoing_delta and the triggers that record every change of a submission
// in it. Idempotent on one connection; a reopened connection needs it again.
Result<void> watch_outgoing(Store& store);
// The recorded changes in submission id order; the feed is emptied when
// something was read. A bad row fails the take and leaves the feed as it is.
Result<std::vector<orvel_api::mail::OutgoingChange>> take_outgoing_changes(Store& store);

// ---- deadlines of the drafts and sending store ----
// The earliest due time of the account's held submissions; none when it has none.
Result<std::optional<std::int64_t>> next_hold(Store& store, std::string_view account);
// The earliest due time of the account's cleanups that wait on no send.
Result<std::optional<std::int64_t>> draft_cleanup_next(Store& store, std::string_view account);
// Moves the account's free-standing cleanups due within 9000 ms of the
// database's clock (overdue ones included) to that clock plus 9000 ms.
Result<void> draft_cleanup_defer(Store& store, std::string_view account);

// ---- the write-back task's requests ----
// A move witness: (job id, proof).
using Witness = std::pair<std::int64_t, std::string>;
// A patch as the write task sends it: (field, before, desired).
using Patch = std::tuple<std::string, bool, bool>;

// Stores the witnesses (replacing earlier ones of the same jobs), in one transaction.
Result<void> set_witnesses(Store& store, const std::vector<Witness>& witnesses);
// Claims `job` for sending: false when its stored state is no longer the
// state `job` shows (nothing stays then). A job claimed from "queued" takes
// `patches` as its new patch list; the fields it drops are set locally at
// once, with their label echoes expected. A job claimed from "uncertain"
// keeps its stored patches.
Result<bool> claim(Store& store, const orvel_api::mail::Job& job, const std::vector<Patch>& patches,
                   const std::optional<std::string>& witness);

// ---- writable folders ----
// The account's writable folders whose collection still exists, by box id.
Result<std::vector<orvel_source::WritableFolder>> flag_folders(Store& store,
                                                               std::string_view account);
// Replaces the account's writable folders with `folders` unless they are
// already equal position by position; whether they were replaced. The
// account needs its write_policy row (callers check that first).
Result<bool> refresh_write_folders(Store& store, std::string_view account,
                                   const std::vector<orvel_source::WritableFolder>& folders);

// ---- outgoing blobs ----
// The blob names that drafts, discarded drafts and unfinished submissions
// still point at.
Result<std::set<std::string, std::less<>>> referenced_blobs(Store& store);
// Removes from `dir`/outgoing-blobs every file that is not a wanted blob,
// temporary files only once they are over an hour old; the bytes removed.
// Failures of the file system are ignored.
Result<std::uint64_t> collect_blobs(Store& store, const std::filesystem::path& dir);

// ---- arrivals ----
// The highest arrival sequence number, 0 when there is none.
Result<std::int64_t> newest_arrival(Store& store);

}  // namespace orvel_store::owner_services
