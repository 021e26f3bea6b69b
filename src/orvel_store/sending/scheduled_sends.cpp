// The scheduled sends: which are due, when the next one is, releasing one
// into the hold and scheduling a held one. Owner's writable store.

#include <vector>

#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/sending/outbox.hpp"

namespace orvel_store {

Result<std::optional<std::int64_t>> sending::Outbox::next_scheduled() {
  return conn_.query_one<std::optional<std::int64_t>>("SELECT min(due) FROM submission WHERE state='scheduled'");
}

Result<std::vector<std::int64_t>> sending::Outbox::scheduled_due(std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto rows, conn_.query_rows<std::int64_t>(
                                  "SELECT id FROM submission WHERE state='scheduled' AND due<=?1 ORDER BY due,id",
                                  now_ms));
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (auto& [id] : rows) out.push_back(id);
  return out;
}

Result<bool> sending::Outbox::release_scheduled(std::int64_t id, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // Due at the release time, so the hold's delivery takes it at once.
  ORVEL_TRY_ASSIGN(auto moved, conn_.execute("UPDATE submission SET state='held',due=?2,released_ms=?2 WHERE id=?1 "
                                             "AND state='scheduled'",
                                             id, now_ms));
  if (moved == 1) ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  ORVEL_TRY(tx.commit());
  return moved == 1;
}

Result<void> sending::Outbox::schedule_submission(std::int64_t id, std::int64_t at_ms) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto moved, conn_.execute("UPDATE submission SET state='scheduled',due=?2,scheduled_ms=?2 WHERE "
                                             "id=?1 AND state IN ('held','scheduled')",
                                             id, at_ms));
  if (moved != 1) return Err(Error(Error::Invalid{"not waiting to be sent"}));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

}  // namespace orvel_store
