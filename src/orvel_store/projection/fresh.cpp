// The fresh set, which keeps the unread flags of the scope on screen steady
// while the person reads, and the minute step of the inbox window.

#include <algorithm>

#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

Result<void> projection::ReadModel::reset_fresh(std::optional<std::string_view> scope) {
  // Already as asked: nothing is written, so a start that finds the fresh set
  // empty commits nothing.
  ORVEL_TRY_ASSIGN(auto kept,
                   conn_.query_one<bool>("SELECT NOT EXISTS(SELECT 1 FROM fresh_old) AND (SELECT count(*) FROM "
                                         "current_scope)=?2 AND (?1 IS NULL OR EXISTS(SELECT 1 FROM current_scope "
                                         "WHERE scope=?1))",
                                         scope, std::int64_t{scope ? 1 : 0}));
  if (kept) return {};
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.execute("DELETE FROM fresh_old"));
  ORVEL_TRY(conn_.execute("DELETE FROM current_scope"));
  if (scope) {
    ORVEL_TRY(conn_.execute("INSERT INTO current_scope VALUES(?1)", *scope));
  }
  return tx.commit();
}

Result<bool> projection::ReadModel::fresh_needs_reset(std::string_view scope) {
  return conn_.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM fresh_old) OR (SELECT count(*) FROM current_scope)!=1 OR NOT "
      "EXISTS(SELECT 1 FROM current_scope WHERE scope=?1)",
      scope);
}

Result<bool> projection::ReadModel::advance_inbox_window(std::int64_t prev_ms,
                                                         std::int64_t now_ms) {
  // A clock that went back tests the same interval as one that went forward.
  const std::int64_t lo =
      projection::saturating_sub(std::min(prev_ms, now_ms), projection::kInboxWindowMs);
  const std::int64_t hi =
      projection::saturating_sub(std::max(prev_ms, now_ms), projection::kInboxWindowMs);

  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // The window follows the conversation's date, not the slot's: a snooze
  // that returned recently does not keep an old conversation in the inbox.
  ORVEL_TRY_ASSIGN(
      auto left,
      conn_.query_one<bool>(
          "SELECT EXISTS(SELECT 1 FROM conversations c INDEXED BY by_date CROSS JOIN scope_slot x "
          "ON (x.scope,x.a,x.id)=('@inboxes',c.a,c.id) WHERE c.last_ms>=?1 AND c.last_ms<?2)",
          lo, hi));
  if (!left) {
    ORVEL_TRY(tx.commit());
    return false;
  }

  ORVEL_TRY(conn_.execute("UPDATE projection_rev SET value=value+1"));
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (schema->slot_change) {
    ORVEL_TRY(conn_.execute(
        "INSERT INTO slot_change(rev,scope,a,id,kind) SELECT (SELECT value FROM "
        "projection_rev),x.scope,x.a,x.id,'window' FROM conversations c INDEXED BY by_date CROSS "
        "JOIN scope_slot x ON (x.a,x.id)=(c.a,c.id) WHERE c.last_ms>=?1 AND c.last_ms<?2 AND "
        "(x.scope='@inboxes' OR x.scope IN (SELECT id FROM collections WHERE a=x.a AND "
        "role='inbox'))",
        lo, hi));
  }
  ORVEL_TRY(tx.commit());
  return true;
}

}  // namespace orvel_store
