#pragma once

// Reading write jobs back as records, for receipts and undo. Runs on the
// caller's connection, inside or outside a transaction.

#include <cstdint>

#include "orvel_api/mail_box.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store::outbox {

// One job with its patches (in field order), its move witness and whether a
// waiting job waits for it; the no-row error for an unknown job.
Result<orvel_api::mail::Job> load_job(Connection& conn, std::int64_t job);

}  // namespace orvel_store::outbox
