// Table set-up of the write-back queue: write rights, queued groups and jobs
// with their field patches and move evidence, and the two views of what the
// live jobs will make of the mailboxes; run at the engine's start.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

namespace {

// The tables and their indexes, made when missing.
constexpr std::string_view kOutbox = R"sql(
CREATE TABLE IF NOT EXISTS write_policy(a TEXT PRIMARY KEY REFERENCES accounts ON DELETE CASCADE,archive TEXT,trash TEXT);
CREATE TABLE IF NOT EXISTS write_folder(a TEXT REFERENCES write_policy ON DELETE CASCADE,box TEXT,flags INTEGER,star INTEGER,PRIMARY KEY(a,box));
CREATE TABLE IF NOT EXISTS write_group(id INTEGER PRIMARY KEY,a TEXT REFERENCES accounts ON DELETE CASCADE,created INTEGER NOT NULL,undone INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS write_job(j INTEGER PRIMARY KEY,op INTEGER REFERENCES write_group ON DELETE CASCADE,entry TEXT NOT NULL,thread TEXT NOT NULL,verb TEXT NOT NULL,dest TEXT NOT NULL,state TEXT NOT NULL,inverse INTEGER,wait_for INTEGER);
CREATE TABLE IF NOT EXISTS move_witness(j INTEGER PRIMARY KEY REFERENCES write_job ON DELETE CASCADE,proof TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS job_pending ON write_job(state,j);
CREATE TABLE IF NOT EXISTS write_patch(j INTEGER REFERENCES write_job ON DELETE CASCADE,field TEXT,before_value INTEGER NOT NULL,desired INTEGER NOT NULL,PRIMARY KEY(j,field));
CREATE INDEX IF NOT EXISTS write_job_entry ON write_job(entry,j);
)sql";

// The two views of what the live jobs will make of the mailboxes, each as
// SQLite keeps its text in the schema.
constexpr std::string_view kWriteLatest = R"sql(CREATE VIEW write_latest AS SELECT a,entry,field,desired FROM (
SELECT g.a AS a,j.entry AS entry,p.field AS field,p.desired AS desired,row_number() OVER(PARTITION BY g.a,j.entry,p.field ORDER BY j.j DESC) AS n
FROM write_group g JOIN write_job j ON j.op=g.id JOIN write_patch p ON p.j=j.j
WHERE j.state IN ('queued','handed','sending','uncertain','waiting','accepted')
) WHERE n=1)sql";

constexpr std::string_view kWriteMemberships = R"sql(CREATE VIEW write_memberships AS
SELECT e.a,e.entry,e.box FROM effective e WHERE NOT EXISTS (
SELECT 1 FROM write_latest w WHERE w.a=e.a AND w.entry=e.entry AND w.field='box:'||e.box)
UNION ALL SELECT a,entry,substr(field,5) FROM write_latest WHERE substr(field,1,4)='box:' AND desired=1)sql";

// Views whose stored text differs from the ones above (an older build's, or
// none) are made again, so that a changed definition takes effect; views
// that match are left alone, which writes nothing and keeps every other
// connection's copy of the schema valid.
Result<void> make_views(Connection& conn) {
  ORVEL_TRY_ASSIGN(
      auto current,
      conn.query_one<bool>("SELECT (SELECT sql FROM sqlite_master WHERE type='view' AND name='write_latest') IS ?1 "
                           "AND (SELECT sql FROM sqlite_master WHERE type='view' AND name='write_memberships') IS ?2",
                           kWriteLatest, kWriteMemberships));
  if (current) return {};
  ORVEL_TRY(conn.batch("DROP VIEW IF EXISTS write_memberships;DROP VIEW IF EXISTS write_latest;"));
  ORVEL_TRY(conn.execute(kWriteLatest));
  return done(conn.execute(kWriteMemberships));
}

}  // namespace

Result<void> schema::Steps::init_outbox() {
  ORVEL_TRY(conn_.batch(kOutbox));
  ORVEL_TRY(make_views(conn_));
  // A write in flight when the program stopped may or may not have happened.
  ORVEL_TRY(conn_.execute("UPDATE write_job SET state='uncertain' WHERE state='sending'"));

  ORVEL_TRY_ASSIGN(auto has_star, conn_.has_column("write_folder", "star"));
  if (!has_star) {
    // Folders that allowed the read flag allowed the star with it.
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
    ORVEL_TRY(
        conn_.batch("ALTER TABLE write_folder ADD COLUMN star INTEGER;"
                    "UPDATE write_folder SET star=flags;"));
    ORVEL_TRY(tx.commit());
  }
  return conn_.add_column_if_missing("write_job", "reason", "TEXT");
}

}  // namespace orvel_store
