#pragma once

// Taking pulled pages of changes into the profile database: every change of a
// page and its stream's checkpoint are written in one transaction, so that
// after a crash the stored mail and the checkpoint the next pull starts from
// always agree. The operations are the intake's (intake.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"
#include "orvel_source/changes.hpp"
#include "orvel_source/records.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store {

// A stream's stored position, as the next pull is given it. Both absent when
// the stream has no row yet.
using Progress = orvel_source::Progress;

// The answer of Intake::ingest_page.
struct Ingested {
  bool ended = false;  // false only while more pages of the pass follow
  std::vector<std::string> relabelled;  // entries whose labels or flags changed, in change order
  bool operator==(const Ingested&) const = default;
};
ORVEL_RECORD(Ingested, ended, relabelled)

// The Gmail history stream, whose complete checkpoints settle label echoes.
inline constexpr std::string_view kGmailHistoryStream = "gmail-history-v1";

// Stores one message with everything that hangs off it; a stored message is
// left alone unless it is a Gmail placeholder of an unreadable message, which
// is filled in. Runs inside the caller's transaction.
Result<void> insert_entry(Connection& conn, std::string_view account,
                          const orvel_source::Entry& entry);

// Writes one part row of a stored message (a part of that id is updated) with
// its MIME descriptor and its size-estimate mark where it has them. Runs
// inside the caller's transaction.
Result<void> write_part(Connection& conn, std::string_view account, std::string_view entry,
                        const orvel_source::Part& part);

}  // namespace orvel_store
