#pragma once

// What the owner records of an account's sync runs in the profile: when it
// last looked at the server, when a pass last went well, where its new-mail
// feed starts, whether the account must sign in again. Owner thread, on the
// writable store.

#include <cstdint>
#include <string_view>

#include "orvel_store/sql.hpp"
#include "orvel_store/store.hpp"

namespace orvel_engine::worker::sync_records {

// Each keeps the larger of the stored time and `now_ms`: a clock set back,
// or a run that ends after a later one, never moves a time back.
orvel_store::Result<void> mark_check(orvel_store::Store& store, std::string_view account, std::int64_t now_ms);
orvel_store::Result<void> record_sync_time(orvel_store::Store& store, std::string_view account, std::int64_t now_ms);
// The last successful pass, if any.
orvel_store::Result<std::optional<std::int64_t>> last_sync_ms(orvel_store::Store& store, std::string_view account);
orvel_store::Result<void> set_imap_signin_needed(orvel_store::Store& store, std::string_view account);
// Whether older mail is still to come: a stream unfinished, or none stored.
bool backfilling(orvel_store::Store& store, std::string_view account);

}  // namespace orvel_engine::worker::sync_records
