// Publishing the read model: the dirty conversations become slots, tallies
// and slot change rows, and the revision rises. Also the readers' side: the
// revision, resolved list scopes and the shared write-log subquery.

#include <algorithm>
#include <string>

#include "orvel_store/cards.hpp"
#include "orvel_store/owner_upkeep.hpp"
#include "orvel_store/projection.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace projection {

std::int64_t saturating_sub(std::int64_t t, std::int64_t d) noexcept {
  return t < kNoWindow + d ? kNoWindow : t - d;
}

std::int64_t day_of(std::int64_t t, std::int64_t offset_ms) noexcept {
  constexpr std::int64_t kDay = 86400000;
  return t - (((t + offset_ms) % kDay + kDay) % kDay);
}

std::string ListScope::slots(std::string_view param, std::string_view hint) const {
  std::string sql = "(SELECT s.* FROM scope_slot s ";
  sql += hint;
  sql += " WHERE s.scope=?1 AND s.date>=";
  sql += param;
  if (since != kNoWindow) {
    sql += " AND EXISTS(SELECT 1 FROM conversations c WHERE (c.a,c.id)=(s.a,s.id) AND c.last_ms>=";
    sql += param;
    sql += ")";
  }
  sql += ")";
  return sql;
}

std::string write_latest_expr(std::string_view a, std::string_view entry, std::string_view field) {
  std::string sql =
      "(SELECT p.desired FROM write_job j JOIN write_group g ON g.id=j.op JOIN write_patch p ON "
      "p.j=j.j WHERE j.entry=";
  sql += entry;
  sql += " AND g.a=";
  sql += a;
  sql += " AND p.field=";
  sql += field;
  sql +=
      " AND j.state IN ('queued','handed','sending','uncertain','waiting','accepted') ORDER BY "
      "j.j DESC LIMIT 1)";
  return sql;
}

}  // namespace projection

namespace {

constexpr std::string_view kOldSlots = R"sql(
CREATE TABLE IF NOT EXISTS slot_change(rev INTEGER NOT NULL,scope TEXT NOT NULL,a TEXT NOT NULL,id TEXT NOT NULL,kind TEXT NOT NULL,date INTEGER,old_date INTEGER,PRIMARY KEY(scope,rev,a,id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS slot_change_rev ON slot_change(rev);
CREATE TEMP TABLE IF NOT EXISTS old_slot(scope TEXT,a TEXT,id TEXT,date INTEGER,u INTEGER,f INTEGER,PRIMARY KEY(scope,a,id)) WITHOUT ROWID;
DELETE FROM temp.old_slot;
INSERT INTO temp.old_slot SELECT scope,a,id,date,u,f FROM scope_slot WHERE (a,id) IN (SELECT a,id FROM projection_dirty);
)sql";

constexpr std::string_view kPend =
    "pend AS MATERIALIZED(SELECT p.a,p.entry,p.box,p.desired,row_number() OVER(PARTITION BY "
    "p.a,p.entry,p.box ORDER BY p.op DESC) n FROM patches p JOIN ops o ON o.a=p.a AND o.id=p.op "
    "WHERE o.state='queued')";

// The memberships of d's messages with the newest queued patch of each
// patched mailbox laid over them.
constexpr std::string_view kQueuedEdges =
    "SELECT m.a,m.entry,m.box FROM d CROSS JOIN memberships m ON (m.a,m.entry)=(d.a,d.id) WHERE "
    "NOT EXISTS(SELECT 1 FROM pend p WHERE (p.a,p.entry,p.box)=(m.a,m.entry,m.box)) UNION ALL "
    "SELECT p.a,p.entry,p.box FROM pend p WHERE p.n=1 AND p.desired=1 AND EXISTS(SELECT 1 FROM d "
    "WHERE (d.a,d.id)=(p.a,p.entry))";

constexpr std::string_view kWriteLog =
    "wl AS MATERIALIZED(SELECT a,entry,field,desired FROM (SELECT "
    "g.a,j.entry,p.field,p.desired,row_number() OVER(PARTITION BY g.a,j.entry,p.field ORDER BY "
    "j.j DESC) n FROM d CROSS JOIN write_job j ON j.entry=d.id JOIN write_group g ON g.id=j.op AND "
    "g.a=d.a JOIN write_patch p ON p.j=j.j WHERE j.state IN "
    "('queued','handed','sending','uncertain','waiting','accepted') AND p.field LIKE 'box:%') "
    "WHERE n=1)";

constexpr std::string_view kSlots =
    "slots(scope,a,id,u,f,at) AS ("
    "SELECT box,a,conversation,unread,starred,CASE WHEN role='drafts' THEN date_ms ELSE 0 END "
    "FROM m WHERE role IN ('junk','trash') OR NOT gone"
    " UNION ALL SELECT '@inboxes',a,conversation,unread,starred,0 FROM m WHERE role='inbox' AND "
    "NOT gone"
    " UNION ALL SELECT '@live',a,conversation,unread,starred,0 FROM live"
    " UNION ALL SELECT '@starred',a,conversation,unread,starred,0 FROM live WHERE starred"
    " UNION ALL SELECT '@'||role,a,conversation,unread,starred,CASE WHEN role='drafts' THEN "
    "date_ms ELSE 0 END FROM m WHERE role IN ('sent','drafts') AND NOT gone"
    " UNION ALL SELECT '@'||role,a,conversation,unread,starred,0 FROM m WHERE role IN "
    "('junk','trash')"
    " UNION ALL SELECT b.id,l.a,l.conversation,l.unread,l.starred,0 FROM live l CROSS JOIN "
    "accounts ac ON ac.id=l.a AND ac.filing='labels' CROSS JOIN collections b ON b.a=l.a AND "
    "b.role='all')";

// Without a returned snooze the date is last_ms itself, so that mail dated
// before 1970 keeps its own date rather than 0.
constexpr std::string_view kInsertSlots =
    " INSERT INTO scope_slot SELECT x.scope,x.a,x.id,coalesce((SELECT bundle FROM filing f WHERE "
    "(f.a,f.id)=(c.a,c.id)),c.category),c.team,"
    "EXISTS(SELECT 1 FROM entries e CROSS JOIN invites i ON (i.a,i.entry)=(e.a,e.id) WHERE "
    "e.a=x.a AND e.conversation=x.id),max(x.u),max(x.f),CASE WHEN max(x.at)>0 THEN max(x.at) ELSE "
    "max(c.last_ms,coalesce((SELECT returned_ms FROM snoozes z WHERE (z.a,z.conversation)=(c.a,c.id) "
    "AND z.state='returned'),c.last_ms)) END "
    "FROM slots x CROSS JOIN conversations c ON (c.a,c.id)=(x.a,x.id) GROUP BY x.scope,x.a,x.id";

constexpr std::string_view kLogLeft =
    "INSERT OR REPLACE INTO slot_change SELECT (SELECT value+1 FROM "
    "projection_rev),o.scope,o.a,o.id,'left',NULL,o.date FROM temp.old_slot o WHERE NOT "
    "EXISTS(SELECT 1 FROM scope_slot x WHERE (x.scope,x.a,x.id)=(o.scope,o.a,o.id));";

constexpr std::string_view kLogNew =
    "INSERT OR REPLACE INTO slot_change SELECT (SELECT value+1 FROM "
    "projection_rev),x.scope,x.a,x.id,CASE WHEN o.scope IS NULL THEN 'appeared' WHEN "
    "o.date!=x.date THEN 'moved' ELSE 'changed' END,x.date,o.date FROM projection_dirty d CROSS "
    "JOIN scope_slot x ON (x.a,x.id)=(d.a,d.id) LEFT JOIN temp.old_slot o ON "
    "(o.scope,o.a,o.id)=(x.scope,x.a,x.id);";

constexpr std::string_view kLogRetention =
    "DELETE FROM slot_change WHERE rev<(SELECT value FROM projection_rev)-2000;";

constexpr std::string_view kFreshUpkeep =
    "DELETE FROM fresh_old WHERE (a,id) IN (SELECT a,id FROM projection_dirty) AND NOT "
    "EXISTS(SELECT 1 FROM scope_slot x WHERE x.scope IN (SELECT scope FROM current_scope) AND "
    "(x.a,x.id)=(fresh_old.a,fresh_old.id) AND x.u!=fresh_old.u)";

}  // namespace

namespace projection {

std::string edge_tables(bool queued, bool writes) {
  const std::string memberships =
      "SELECT m.a,m.entry,m.box FROM d CROSS JOIN memberships m ON (m.a,m.entry)=(d.a,d.id)";
  const std::string write_edges_tail =
      " UNION ALL SELECT a,entry,substr(field,5) FROM wl WHERE desired";
  std::string sql;
  if (!queued && !writes) {
    sql += "edge AS MATERIALIZED(" + memberships + "),";
  } else if (queued && !writes) {
    sql += std::string(kPend) + ",edge AS MATERIALIZED(" + std::string(kQueuedEdges) + "),";
  } else if (!queued && writes) {
    sql += std::string(kWriteLog) + ",edge AS MATERIALIZED(" + memberships +
           " WHERE NOT EXISTS(SELECT 1 FROM wl w WHERE (w.a,w.entry,w.field)=(m.a,m.entry,'box:'||"
           "m.box))" + write_edges_tail + "),";
  } else {
    sql += std::string(kPend) + ",eff AS MATERIALIZED(" + std::string(kQueuedEdges) + ")," +
           std::string(kWriteLog) +
           ",edge AS MATERIALIZED(SELECT f.a,f.entry,f.box FROM eff f WHERE NOT EXISTS(SELECT 1 "
           "FROM wl w WHERE (w.a,w.entry,w.field)=(f.a,f.entry,'box:'||f.box))" +
           write_edges_tail + "),";
  }
  return sql;
}

}  // namespace projection

namespace {

// What exists for the slot statement to take into account.
struct Pending {
  bool queued = false;        // queued actions
  bool writes = false;        // active write jobs
  bool trash_policy = false;  // the write policy table
};

// The slot statement for the pending changes that exist. Without queued
// actions or active write jobs the window functions over them never run.
std::string slot_statement(Pending pending) {
  const auto [queued, writes, trash_policy] = pending;
  std::string unread = "e.unread";
  std::string starred = "e.starred";
  if (writes) {
    unread = "coalesce(" + projection::write_latest_expr("e.a", "e.id", "'unread'") + ",e.unread)";
    starred =
        "coalesce(" + projection::write_latest_expr("e.a", "e.id", "'starred'") + ",e.starred)";
  }
  std::string sql = "WITH d AS MATERIALIZED(SELECT e.a,e.id,e.conversation,e.date_ms,CASE WHEN ";
  sql += projection::draft("e");
  sql += " THEN 0 ELSE " + unread + " END unread," + starred + " starred";
  sql += " FROM projection_dirty k CROSS JOIN entries e ON(e.a,e.conversation)=(k.a,k.id)),";

  sql += projection::edge_tables(queued, writes);

  // Without the write-back tables no mailbox stands in for trash.
  const std::string role =
      trash_policy
          ? "CASE WHEN b.id=(SELECT trash FROM write_policy p WHERE p.a=b.a) THEN 'trash' ELSE "
            "b.role END role"
          : "b.role role";
  sql +=
      "m AS MATERIALIZED(SELECT *,max(role IN ('junk','trash')) OVER (PARTITION BY a,id) gone "
      "FROM (SELECT d.*,b.id box," +
      role +
      " FROM d CROSS JOIN edge ON(edge.a,edge.entry)=(d.a,d.id) CROSS JOIN collections b "
      "ON(b.a,b.id)=(edge.a,edge.box))),";
  sql +=
      "live AS MATERIALIZED(SELECT * FROM d WHERE (a,id) NOT IN(SELECT a,id FROM m WHERE role IN "
      "('junk','trash'))),";
  sql += kSlots;
  sql += kInsertSlots;
  return sql;
}

}  // namespace

Result<void> Store::publish_inner(Publish how) {
  Connection& conn = conn_;
  if (how.index) {
    ORVEL_TRY(index_dirty(projection::kIndexPerPublish));
  }
  ORVEL_TRY_ASSIGN(auto dirty,
                   conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM projection_dirty)"));
  if (!dirty) {
    if (!how.bump) return {};
    return done(conn.execute("UPDATE projection_rev SET value=value+1"));
  }

  // Automatic filing would refresh the dirty conversations' `filing` rows
  // here; this build has none, so slots read the rows as they stand.

  ORVEL_TRY_ASSIGN(auto queued,
                   conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM ops WHERE state='queued')"));
  // Profiles whose write-back tables are not made yet have no write jobs.
  ORVEL_TRY_ASSIGN(auto jobs_table, conn.has_object("write_job"));
  bool writes = false;
  if (jobs_table) {
    ORVEL_TRY_ASSIGN(
        auto active,
        conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM write_job WHERE state IN "
                             "('queued','handed','sending','waiting','accepted','uncertain'))"));
    writes = active;
  }
  ORVEL_TRY_ASSIGN(auto policy_table, conn.has_object("write_policy"));

  ORVEL_TRY(conn.batch(kOldSlots));
  ORVEL_TRY(
      conn.execute("DELETE FROM scope_slot WHERE (a,id) IN (SELECT a,id FROM projection_dirty)"));
  ORVEL_TRY(conn.execute(
      slot_statement({.queued = queued, .writes = writes, .trash_policy = policy_table})));
  for (auto sql : {kLogLeft, kLogNew, kLogRetention, kFreshUpkeep}) {
    ORVEL_TRY(conn.execute(sql));
  }
  ORVEL_TRY(conn.execute("DELETE FROM projection_dirty"));
  return done(conn.execute("UPDATE projection_rev SET value=value+1"));
}

Result<void> Store::refresh_projection() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  // A failed publish drops the transaction, which rolls it back.
  ORVEL_TRY(publish_inner({.index = true}));
  return tx.commit();
}

Result<void> Store::bump() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(publish_inner({.bump = true, .index = true}));
  return tx.commit();
}

Result<std::uint64_t> Store::version() {
  // A negative stored value fails the unsigned read.
  return conn_.query_one<std::uint64_t>("SELECT value FROM projection_rev");
}

Result<projection::ListScope> Store::list_scope(std::string_view scope, std::int64_t now_ms) {
  projection::ListScope out{scope, projection::kNoWindow, false};
  const std::int64_t window = projection::saturating_sub(now_ms, projection::kInboxWindowMs);
  if (scope == "@inboxes") {
    out.since = window;
    return out;
  }
  ORVEL_TRY_ASSIGN(
      auto inbox,
      conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM collections WHERE id=?1 AND role='inbox')",
                            scope));
  if (inbox) out.since = window;
  return out;
}

}  // namespace orvel_store
