// Table set-up of the mesh: the change log, copy positions, lead records,
// peer copies of the lead's private state, handed jobs and relayed sends,
// and the mail tables the replicated records carry.

#include "orvel_store/repl/steps.hpp"
#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

namespace {

constexpr std::string_view kMeshTables = R"sql(
CREATE TABLE IF NOT EXISTS label_color(a TEXT NOT NULL,id TEXT NOT NULL,bg TEXT NOT NULL,fg TEXT NOT NULL,PRIMARY KEY(a,id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS inventory_estimate(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,messages INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS repl_mark(seq INTEGER PRIMARY KEY AUTOINCREMENT,a TEXT NOT NULL,kind TEXT NOT NULL,id TEXT NOT NULL,UNIQUE(a,kind,id));
CREATE INDEX IF NOT EXISTS repl_after ON repl_mark(a,seq);
CREATE TABLE IF NOT EXISTS repl_state(a TEXT PRIMARY KEY,server TEXT NOT NULL,term INTEGER NOT NULL,seq INTEGER NOT NULL,at_ms INTEGER NOT NULL,head INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS mesh_account(a TEXT PRIMARY KEY,server TEXT NOT NULL,term INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS peer_catalog(a TEXT PRIMARY KEY,data TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS peer_checkpoint(a TEXT,stream TEXT,checkpoint TEXT,continuation TEXT,PRIMARY KEY(a,stream)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS peer_label_due(a TEXT,entry TEXT,box TEXT,j INTEGER,desired INTEGER NOT NULL,at_ms INTEGER NOT NULL,said INTEGER,PRIMARY KEY(a,entry,box,j)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS peer_label_seen(a TEXT,entry TEXT,h INTEGER NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,entry)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS peer_entry_order(a TEXT,entry TEXT,ordinal INTEGER NOT NULL,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON UPDATE CASCADE ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS write_origin(a TEXT,origin TEXT,j INTEGER,term INTEGER NOT NULL,local_j INTEGER NOT NULL UNIQUE,origin_group INTEGER NOT NULL,state TEXT,replacement TEXT,PRIMARY KEY(a,origin,j)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS handed_term(j INTEGER PRIMARY KEY,term INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS relay_origin(mid TEXT PRIMARY KEY,a TEXT NOT NULL,origin TEXT NOT NULL,state TEXT,failure TEXT) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS request_done(who TEXT,key TEXT,at_ms INTEGER NOT NULL,answer TEXT,PRIMARY KEY(who,key)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS requests_by_age ON request_done(at_ms);
CREATE TABLE IF NOT EXISTS mail_verdict(a TEXT NOT NULL,entry TEXT NOT NULL,important INTEGER NOT NULL,kind TEXT NOT NULL,confidence REAL NOT NULL,model TEXT NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,entry)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS body_cache_bytes(singleton INTEGER PRIMARY KEY CHECK(singleton=1),bytes INTEGER NOT NULL CHECK(bytes>=0));
INSERT INTO body_cache_bytes SELECT 1,coalesce((SELECT sum(length(original)+coalesce(length(cast(readable AS blob)),0)) FROM parts),0) WHERE NOT EXISTS(SELECT 1 FROM body_cache_bytes);
CREATE TRIGGER IF NOT EXISTS body_bytes_i AFTER INSERT ON parts WHEN new.original IS NOT NULL BEGIN UPDATE body_cache_bytes SET bytes=bytes+length(new.original)+coalesce(length(cast(new.readable AS blob)),0); END;
CREATE TRIGGER IF NOT EXISTS body_bytes_d AFTER DELETE ON parts WHEN old.original IS NOT NULL BEGIN UPDATE body_cache_bytes SET bytes=bytes-length(old.original)-coalesce(length(cast(old.readable AS blob)),0); END;
CREATE TRIGGER IF NOT EXISTS body_bytes_u AFTER UPDATE OF original,readable ON parts WHEN new.original IS NOT NULL OR old.original IS NOT NULL BEGIN UPDATE body_cache_bytes SET bytes=bytes+coalesce(length(new.original)+coalesce(length(cast(new.readable AS blob)),0),0)-coalesce(length(old.original)+coalesce(length(cast(old.readable AS blob)),0),0); END;
)sql";

// Only on a profile that holds a follower copy.
constexpr std::string_view kCopySchema = R"sql(
CREATE TABLE IF NOT EXISTS repl_import(a TEXT PRIMARY KEY,seed TEXT) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS copy_ordinal ON peer_entry_order(a,ordinal);
CREATE TRIGGER IF NOT EXISTS copy_next_ordinal AFTER INSERT ON entries WHEN EXISTS(SELECT 1 FROM peer_entry_order WHERE a=new.a) BEGIN INSERT INTO peer_entry_order VALUES(new.a,new.id,max(new.row_id,1+(SELECT max(ordinal) FROM peer_entry_order WHERE a=new.a))); END;
)sql";

}  // namespace

Result<void> repl::install_copy_schema(Connection& conn) { return conn.batch(kCopySchema); }

Result<void> schema::Steps::init_mesh_store() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.batch(kMeshTables));
  ORVEL_TRY_ASSIGN(auto returned,
                   conn_.query_optional<std::int64_t>(
                       "SELECT 1 FROM pragma_table_info('handed_term') WHERE name='returned'"));
  if (!returned) {
    ORVEL_TRY(
        conn_.batch("ALTER TABLE handed_term ADD COLUMN returned INTEGER NOT NULL DEFAULT 0"));
  }
  ORVEL_TRY_ASSIGN(auto copies,
                   conn_.query_optional<std::int64_t>("SELECT 1 FROM peer_catalog LIMIT 1"));
  if (copies) {
    ORVEL_TRY(conn_.batch(kCopySchema));
  }
  return tx.commit();
}

}  // namespace orvel_store
