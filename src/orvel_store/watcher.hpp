#pragma once

// How the watcher event feed is recorded: the triggers that note new mail
// and finished sends in the same transaction as their cause, and the one
// filling of a new event table from what the profile already holds.

#include "orvel_store/sql.hpp"

namespace orvel_store::watcher {

// Creates the recording triggers where missing; with `fill`, first records
// the events of the stored arrivals and finished submissions. Runs inside
// the caller's transaction, after the event table exists.
Result<void> record_events(Connection& conn, bool fill);

}  // namespace orvel_store::watcher
