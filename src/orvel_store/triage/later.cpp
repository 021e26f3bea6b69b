// The store side of the timed returns: the schedule columns of submissions,
// the snoozes that ended on the server, the follow-ups that are due, and when
// the next snooze or follow-up falls due. Owner's writable store.

#include "orvel_api/followup.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/triage/followup_rows.hpp"
#include "orvel_store/triage/triage.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_schedule() {
  for (std::string_view column : {"scheduled_ms", "released_ms"}) {
    ORVEL_TRY(conn_.add_column_if_missing("submission", column, "INTEGER"));
  }
  return {};
}

namespace triage {

Result<std::optional<std::int64_t>> Triage::next_snooze() {
  return conn_.query_one<std::optional<std::int64_t>>("SELECT min(until_ms) FROM snoozes WHERE state='away'");
}

Result<std::vector<std::pair<std::string, std::string>>> Triage::snoozes_ended_elsewhere() {
  // Back in an inbox while none of the conversation's own writes is still
  // open: another client brought it back.
  ORVEL_TRY_ASSIGN(auto rows,
                   (conn_.query_rows<std::string, std::string>(
                       "SELECT z.a,z.conversation FROM snoozes z WHERE z.state='away' AND EXISTS(SELECT 1 FROM "
                       "entries e JOIN memberships m ON (m.a,m.entry)=(e.a,e.id) JOIN collections b ON "
                       "(b.a,b.id)=(m.a,m.box) WHERE e.a=z.a AND e.conversation=z.conversation AND "
                       "b.role='inbox') AND NOT EXISTS(SELECT 1 FROM write_job j JOIN write_group g ON g.id=j.op "
                       "WHERE g.a=z.a AND j.thread=z.conversation AND j.state IN "
                       "('queued','sending','uncertain','waiting'))")));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (auto& [a, conversation] : rows) {
    ORVEL_TRY(snooze_cancel(a, conversation));
    out.emplace_back(std::move(a), std::move(conversation));
  }
  return out;
}

Result<std::vector<orvel_api::followup::FollowUp>> Triage::followups_due(std::int64_t now_ms) {
  return followup_rows(conn_,
                       "SELECT a,conversation,draft,after_ms,until_ms,at_ms,state,returned_ms FROM followups "
                       "WHERE state='waiting' AND conversation IS NOT NULL AND until_ms<=?1 ORDER BY until_ms,id",
                       now_ms);
}

Result<void> Triage::followup_returned(std::string_view account, std::string_view conversation, std::int64_t now_ms) {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("UPDATE followups SET state='returned',returned_ms=?3 WHERE a=?1 AND conversation=?2 AND "
                          "state='waiting'",
                          account, conversation, now_ms));
  // Shown as back from a snooze, unless it is snoozed away right now.
  ORVEL_TRY(conn_.execute("INSERT OR REPLACE INTO snoozes(a,conversation,until_ms,at_ms,label,state,returned_ms) "
                          "SELECT ?1,?2,?3,?3,'','returned',?3 WHERE NOT EXISTS(SELECT 1 FROM snoozes WHERE a=?1 AND "
                          "conversation=?2 AND state='away')",
                          account, conversation, now_ms));
  ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO projection_dirty(a,id) VALUES(?1,?2)", account, conversation));
  ORVEL_TRY(store_.read_model().publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<std::optional<std::int64_t>> Triage::next_followup() {
  return conn_.query_one<std::optional<std::int64_t>>("SELECT min(until_ms) FROM followups WHERE state='waiting'");
}

Result<std::optional<std::int64_t>> Triage::next_followup_after(std::int64_t after_ms) {
  return conn_.query_one<std::optional<std::int64_t>>(
      "SELECT min(until_ms) FROM followups WHERE state='waiting' AND until_ms>?1", after_ms);
}

}  // namespace triage

}  // namespace orvel_store
