// Table set-up of the autopilot: rules, runs, firings and the arrival cursor.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_autopilot() {
  ORVEL_TRY(conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS autopilot_rule(id TEXT PRIMARY KEY,body TEXT NOT NULL,revision INTEGER NOT NULL,made_ms INTEGER NOT NULL,changed_ms INTEGER NOT NULL,server TEXT NOT NULL,deleted INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS autopilot_run(seq INTEGER PRIMARY KEY AUTOINCREMENT,rule TEXT NOT NULL,a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,conversation TEXT NOT NULL,entry TEXT NOT NULL,subject TEXT NOT NULL,sender TEXT NOT NULL,at_ms INTEGER NOT NULL,did TEXT NOT NULL,ops TEXT NOT NULL,undone INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS autopilot_run_entry ON autopilot_run(rule,a,entry);
CREATE TABLE IF NOT EXISTS autopilot_firing(run INTEGER PRIMARY KEY REFERENCES autopilot_run(seq) ON DELETE CASCADE,firing INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS autopilot_seen(singleton INTEGER PRIMARY KEY CHECK(singleton=1),seq INTEGER NOT NULL);
)sql"));
  ORVEL_TRY_ASSIGN(
      auto arrivals,
      conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='arrival')"));
  std::int64_t newest = 0;
  if (arrivals) {
    ORVEL_TRY_ASSIGN(auto max,
                     conn_.query_one<std::int64_t>("SELECT coalesce(max(seq),0) FROM arrival"));
    newest = max;
  }
  // The autopilot starts after the mail already there; an existing cursor
  // is never moved by opening.
  ORVEL_TRY(conn_.execute("INSERT OR IGNORE INTO autopilot_seen VALUES(1,?1)", newest));
  return {};
}

}  // namespace orvel_store
