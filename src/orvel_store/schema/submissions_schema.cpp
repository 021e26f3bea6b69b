// Table set-up of the drafts and sending store: compose headers, drafts and
// their server copies, SMTP settings, the submission queue, signal bits and
// per-account tallies, and the watcher event feed; run at the engine's start.

#include <string>
#include <utility>

#include "orvel_core/json/json.hpp"
#include "orvel_mail/draft.hpp"

#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/store.hpp"
#include "orvel_store/upkeep/owner_upkeep.hpp"
#include "orvel_store/watcher.hpp"

namespace orvel_store {

namespace {

// Saving times are milliseconds since the Unix epoch by the database's clock.
constexpr std::string_view kSubmissions = R"sql(
CREATE TABLE IF NOT EXISTS compose_headers(a TEXT,entry TEXT,mid TEXT NOT NULL,refs TEXT NOT NULL,reply_to TEXT NOT NULL,subject TEXT NOT NULL,delivery_addresses TEXT NOT NULL DEFAULT '[]',PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE IF NOT EXISTS compose_draft(id TEXT PRIMARY KEY,a TEXT REFERENCES accounts(id) ON DELETE CASCADE,revision INTEGER NOT NULL,data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS discarded_draft(id TEXT PRIMARY KEY,a TEXT REFERENCES accounts(id) ON DELETE CASCADE,until_ms INTEGER NOT NULL,data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS draft_migration(name TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS smtp_settings(a TEXT PRIMARY KEY REFERENCES imap_accounts(a) ON DELETE CASCADE,host TEXT NOT NULL,port INTEGER NOT NULL,starttls INTEGER NOT NULL,username TEXT NOT NULL,credential TEXT,sent TEXT NOT NULL,append_copy INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS send_check_floor(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,last_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS send_verified(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS submission(id INTEGER PRIMARY KEY AUTOINCREMENT,a TEXT REFERENCES accounts(id) ON DELETE CASCADE,state TEXT NOT NULL,due INTEGER NOT NULL,mid TEXT NOT NULL UNIQUE,draft TEXT NOT NULL,raw BLOB NOT NULL,envelope TEXT NOT NULL,sender TEXT NOT NULL,name TEXT NOT NULL,filing TEXT NOT NULL DEFAULT 'none',check_to TEXT,reply INTEGER NOT NULL,confirmed INTEGER NOT NULL DEFAULT 0,local_entry TEXT,remote_entry TEXT,thread TEXT);
CREATE TABLE IF NOT EXISTS mail_signals(a TEXT,entry TEXT,bits INTEGER NOT NULL,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE ON UPDATE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS draft_saved(id TEXT PRIMARY KEY,saved_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS draft_continues(id TEXT PRIMARY KEY,a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,entry TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS draft_cleanup(a TEXT REFERENCES accounts(id) ON DELETE CASCADE,entry TEXT,due INTEGER NOT NULL,after_op INTEGER,PRIMARY KEY(a,entry)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS compose_mid ON compose_headers(a,mid);
CREATE INDEX IF NOT EXISTS submission_due ON submission(a,state,due);
CREATE INDEX IF NOT EXISTS draft_continues_entry ON draft_continues(a,entry);
CREATE TRIGGER IF NOT EXISTS draft_saved_i AFTER INSERT ON compose_draft BEGIN INSERT OR REPLACE INTO draft_saved VALUES(new.id,CAST((julianday('now')-2440587.5)*86400000 AS INTEGER)); END;
CREATE TRIGGER IF NOT EXISTS draft_saved_u AFTER UPDATE OF data ON compose_draft BEGIN INSERT OR REPLACE INTO draft_saved VALUES(new.id,CAST((julianday('now')-2440587.5)*86400000 AS INTEGER)); END;
CREATE TRIGGER IF NOT EXISTS draft_saved_d AFTER DELETE ON compose_draft BEGIN DELETE FROM draft_saved WHERE id=old.id; END;
INSERT OR IGNORE INTO draft_saved SELECT id,CAST((julianday('now')-2440587.5)*86400000 AS INTEGER) FROM compose_draft;
UPDATE submission SET filing='uncertain' WHERE filing='filing';
)sql";

// A delivery the last run left claimed: sent again when it ended before its
// message left, uncertain when it may have gone out.
constexpr std::string_view kInterrupted =
    "UPDATE submission SET state=CASE handed WHEN 0 THEN 'held' ELSE 'uncertain' END WHERE state='submitting'";

// The tallies start from what is stored and are kept by triggers from then on.
constexpr std::string_view kTally = R"sql(
BEGIN;
CREATE TABLE entry_tally(a TEXT PRIMARY KEY,entries INTEGER NOT NULL DEFAULT 0,signals INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
INSERT INTO entry_tally(a,entries,signals) SELECT e.a,count(*),(SELECT count(*) FROM mail_signals s WHERE s.a=e.a) FROM entries e GROUP BY e.a;
CREATE TRIGGER tally_entry_i AFTER INSERT ON entries BEGIN INSERT INTO entry_tally(a,entries) VALUES(new.a,1) ON CONFLICT(a) DO UPDATE SET entries=entries+1; END;
CREATE TRIGGER tally_entry_d AFTER DELETE ON entries BEGIN UPDATE entry_tally SET entries=entries-1 WHERE a=old.a; END;
CREATE TRIGGER tally_signal_i AFTER INSERT ON mail_signals BEGIN INSERT INTO entry_tally(a,signals) VALUES(new.a,1) ON CONFLICT(a) DO UPDATE SET signals=signals+1; END;
CREATE TRIGGER tally_signal_d AFTER DELETE ON mail_signals BEGIN UPDATE entry_tally SET signals=signals-1 WHERE a=old.a; END;
COMMIT;
)sql";

// The events' own clock in milliseconds. SQLite before 3.42 knows no
// 'subsec' and would give NULL, so older libraries get the same value from
// julianday.
std::string watcher_events() {
  const std::string_view now = sqlite3_libversion_number() >= 3042000
                                   ? "CAST(unixepoch('subsec')*1000 AS INTEGER)"
                                   : "CAST((julianday('now')-2440587.5)*86400000 AS INTEGER)";
  std::string sql =
      "CREATE TABLE IF NOT EXISTS watcher_event(seq INTEGER PRIMARY KEY AUTOINCREMENT,a TEXT NOT "
      "NULL REFERENCES accounts(id) ON DELETE CASCADE,kind TEXT NOT NULL,at_ms INTEGER NOT NULL "
      "DEFAULT(";
  sql += now;
  sql +=
      "),entry TEXT,conversation TEXT,operation INTEGER,detail TEXT);"
      "CREATE UNIQUE INDEX IF NOT EXISTS watcher_arrival ON watcher_event(a,entry) WHERE "
      "kind='message.new';"
      "CREATE INDEX IF NOT EXISTS watcher_account_kind ON watcher_event(a,kind,seq);";
  return sql;
}

// Older drafts kept their quote only at the end of the body; every stored
// draft record without a "quote" member takes it from there, 32 rows at a time.
Result<void> structured_quotes(Connection& conn) {
  const auto invalid = [] { return Error(Error::Invalid{"invalid compose data"}); };
  for (const auto& [table, column] : {std::pair{"compose_draft", "data"}, std::pair{"submission", "draft"}}) {
    const std::string select = std::string("SELECT rowid,") + column + " FROM " + table +
                               " WHERE rowid>?1 AND json_type(" + column +
                               ",'$.quote') IS NULL ORDER BY rowid LIMIT 32";
    const std::string update = std::string("UPDATE ") + table + " SET " + column + "=?2 WHERE rowid=?1";
    std::int64_t last = 0;
    for (;;) {
      ORVEL_TRY_ASSIGN(auto rows, (conn.query_rows<std::int64_t, std::string>(select, last)));
      if (rows.empty()) break;
      for (const auto& [rowid, json] : rows) {
        last = rowid;
        auto draft = orvel_core::json::from_text<orvel_mail::Draft>(json);
        if (!draft) return Err(invalid());
        draft->import_legacy_quote();
        ORVEL_TRY(conn.execute(update, rowid, orvel_core::json::to_text(*draft)));
      }
    }
  }
  return {};
}

}  // namespace

Result<void> schema::Steps::init_submissions() {
  ORVEL_TRY(conn_.batch(kSubmissions));

  ORVEL_TRY_ASSIGN(auto has_unsub, conn_.has_column("compose_headers", "unsub"));
  if (!has_unsub) {
    ORVEL_TRY(conn_.batch(
        "ALTER TABLE compose_headers ADD COLUMN unsub TEXT;"
        "ALTER TABLE compose_headers ADD COLUMN unsub_post INTEGER NOT NULL DEFAULT 0;"));
  }

  ORVEL_TRY_ASSIGN(auto has_tally, conn_.has_object("entry_tally"));
  if (!has_tally) {
    if (auto r = conn_.batch(kTally); !r) {
      (void)conn_.batch("ROLLBACK");  // a failing rollback changes nothing more
      return r;
    }
  }

  struct Added {
    std::string_view table, column, declaration;
  };
  // In this order, so that the added columns stand as older profiles have them.
  constexpr Added kBefore[] = {
      {"compose_headers", "bcc", "TEXT"},
      {"compose_headers", "delivery_addresses", "TEXT NOT NULL DEFAULT '[]'"},
      {"submission", "failure", "TEXT"},
  };
  for (const auto& a : kBefore) {
    ORVEL_TRY(conn_.add_column_if_missing(a.table, a.column, a.declaration));
  }
  {
    // The one-time draft migration and the purge of discards whose undo
    // window has passed, all or nothing: a failure runs them again next start.
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
    ORVEL_TRY_ASSIGN(auto first,
                     conn_.execute("INSERT OR IGNORE INTO draft_migration VALUES('structured-quote-v1')"));
    if (first > 0) ORVEL_TRY(structured_quotes(conn_));
    ORVEL_TRY(conn_.execute(
        "DELETE FROM discarded_draft WHERE until_ms<=CAST((julianday('now')-2440587.5)*86400000 AS INTEGER)"));
    ORVEL_TRY(tx.commit());
  }
  ORVEL_TRY(store_.owner_upkeep().watch_outgoing());
  constexpr Added kAfter[] = {
      {"draft_continues", "look", "TEXT"},
      {"submission", "anyway", "INTEGER NOT NULL DEFAULT 0"},
      {"submission", "copies", "TEXT"},
      {"compose_headers", "delivered_to", "TEXT"},
  };
  for (const auto& a : kAfter) {
    ORVEL_TRY(conn_.add_column_if_missing(a.table, a.column, a.declaration));
  }
  // The watcher event feed, then the scheduled-send times.
  ORVEL_TRY(init_watcher_events());
  ORVEL_TRY(init_schedule());

  // Whether a claimed message may have left, last so that the column stands
  // where older profiles get it. Claims made before the program recorded it
  // count as handed over: nothing is sent twice.
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(const bool has_handed, conn_.has_column("submission", "handed"));
  if (!has_handed) {
    ORVEL_TRY(conn_.batch("ALTER TABLE submission ADD COLUMN handed INTEGER NOT NULL DEFAULT 0;"
                          "UPDATE submission SET handed=1 WHERE state='submitting';"));
  }
  ORVEL_TRY(conn_.execute(kInterrupted));
  return tx.commit();
}

Result<void> schema::Steps::init_watcher_events() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(const bool had_events, conn_.has_object("watcher_event"));
  ORVEL_TRY(conn_.batch(watcher_events()));
  // A new table is filled from what the profile already holds.
  ORVEL_TRY(watcher::record_events(conn_, !had_events));
  return tx.commit();
}

}  // namespace orvel_store
