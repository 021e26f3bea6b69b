// Table set-up of the bodies store: part facts, markup facts and unreadable
// messages.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

namespace {

constexpr std::string_view kBodyTables = R"sql(
CREATE TABLE IF NOT EXISTS part_cut(a TEXT,entry TEXT,part TEXT,PRIMARY KEY(a,entry,part),FOREIGN KEY(a,entry,part) REFERENCES parts(a,entry,id) ON UPDATE CASCADE ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS part_size_estimate(a TEXT,entry TEXT,part TEXT,PRIMARY KEY(a,entry,part),FOREIGN KEY(a,entry,part) REFERENCES parts(a,entry,id) ON UPDATE CASCADE ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS mime_descriptor(a TEXT,entry TEXT,part TEXT,charset TEXT,cid TEXT,PRIMARY KEY(a,entry,part),FOREIGN KEY(a,entry,part) REFERENCES parts(a,entry,id) ON UPDATE CASCADE ON DELETE CASCADE) WITHOUT ROWID;
)sql";

constexpr std::string_view kMarkupTables = R"sql(
CREATE TABLE IF NOT EXISTS mail_markup(a TEXT,entry TEXT,ord INTEGER,kind TEXT NOT NULL,name TEXT,target TEXT,domain TEXT,PRIMARY KEY(a,entry,ord),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON UPDATE CASCADE ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS markup_scan(a TEXT,entry TEXT,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON UPDATE CASCADE ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS mail_auth(a TEXT,entry TEXT,domain TEXT NOT NULL,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON UPDATE CASCADE ON DELETE CASCADE) WITHOUT ROWID;
)sql";

}  // namespace

Result<void> schema::Steps::init_body() {
  return conn_.batch(kBodyTables);
}

Result<void> schema::Steps::init_markup() {
  ORVEL_TRY(conn_.batch(kMarkupTables));
  // Facts of an older scanner (names, or targets of other kinds) are dropped
  // with the scan marks, so that every message is scanned again.
  ORVEL_TRY_ASSIGN(
      auto stale,
      conn_.query_one<bool>(
          "SELECT EXISTS(SELECT 1 FROM mail_markup WHERE name IS NOT NULL OR (target IS NOT NULL "
          "AND kind NOT IN ('ViewAction','TrackAction')))"));
  if (!stale) return {};
  return conn_.batch("DELETE FROM mail_markup;DELETE FROM markup_scan;");
}

Result<void> schema::Steps::init_problems() {
  ORVEL_TRY(conn_.batch(
      "CREATE TABLE IF NOT EXISTS entry_problem(a TEXT,entry TEXT,reason TEXT NOT NULL,tries "
      "INTEGER NOT NULL DEFAULT 0,next_ms INTEGER,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) "
      "REFERENCES entries(a,id) ON DELETE CASCADE) WITHOUT ROWID"));
  ORVEL_TRY(conn_.add_column_if_missing("entry_problem", "tries", "INTEGER NOT NULL DEFAULT 0"));
  ORVEL_TRY(conn_.add_column_if_missing("entry_problem", "next_ms", "INTEGER"));
  return conn_.batch("CREATE INDEX IF NOT EXISTS entry_problem_due ON entry_problem(next_ms)");
}

}  // namespace orvel_store
