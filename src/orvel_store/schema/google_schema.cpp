// Table set-up of the Google accounts: the accounts, their send-as aliases,
// retired labels, write grant, request budget and cooldown, warmed bodies and
// seen generations; run at the engine's start, with the one-time repair of
// stored Gmail previews.

#include <cstdint>
#include <string>

#include "orvel_mail/snippet.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/sql.hpp"

namespace orvel_store {

namespace {

constexpr std::string_view kGoogleTables = R"sql(
CREATE TABLE IF NOT EXISTS google_accounts(a TEXT PRIMARY KEY REFERENCES accounts,config_path TEXT NOT NULL,api_base TEXT,credential TEXT NOT NULL UNIQUE,needs_auth INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS google_replica_migration(name TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS send_as(a TEXT REFERENCES google_accounts ON DELETE CASCADE,address TEXT COLLATE NOCASE,name TEXT,preferred INTEGER,verified INTEGER,PRIMARY KEY(a,address));
CREATE TABLE IF NOT EXISTS send_as_signature(a TEXT REFERENCES google_accounts ON DELETE CASCADE,address TEXT COLLATE NOCASE,html TEXT NOT NULL,PRIMARY KEY(a,address));
CREATE TABLE IF NOT EXISTS send_as_refresh(a TEXT PRIMARY KEY REFERENCES google_accounts ON DELETE CASCADE,at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS retired_google_label(a TEXT,id TEXT,PRIMARY KEY(a,id),FOREIGN KEY(a,id) REFERENCES collections(a,id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS modify_grant(a TEXT PRIMARY KEY REFERENCES google_accounts ON DELETE CASCADE,enabled INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS google_budget(a TEXT PRIMARY KEY REFERENCES google_accounts ON DELETE CASCADE,until_ms INTEGER,units INTEGER NOT NULL CHECK(units BETWEEN 0 AND 100),full_ms INTEGER);
CREATE TABLE IF NOT EXISTS google_cooldown(a TEXT PRIMARY KEY REFERENCES google_accounts ON DELETE CASCADE,until_s INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS google_warm_skip(a TEXT,entry TEXT,thread TEXT NOT NULL,cap INTEGER NOT NULL,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS google_warm(a TEXT,entry TEXT,thread TEXT NOT NULL,hint TEXT NOT NULL,bytes INTEGER NOT NULL,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS google_seen(a TEXT NOT NULL,entry TEXT NOT NULL,generation TEXT NOT NULL,PRIMARY KEY(a,entry),FOREIGN KEY(a,entry) REFERENCES entries(a,id) ON DELETE CASCADE);
)sql";

}  // namespace

Result<void> schema::Steps::init_google() {
  ORVEL_TRY(conn_.batch(kGoogleTables));

  ORVEL_TRY_ASSIGN(
      auto has_enabled,
      conn_.query_one<bool>(
          "SELECT EXISTS(SELECT 1 FROM pragma_table_info('modify_grant') WHERE name='enabled')"));
  if (!has_enabled) {
    // Grants made before writes could be switched off stay on only in a
    // fixture profile.
    ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
    ORVEL_TRY(conn_.batch(
        "ALTER TABLE modify_grant ADD COLUMN enabled INTEGER NOT NULL DEFAULT 0; UPDATE "
        "modify_grant SET enabled=(SELECT fixture FROM profile)"));
    ORVEL_TRY(tx.commit());
  }

  ORVEL_TRY_ASSIGN(
      auto has_full,
      conn_.query_one<bool>(
          "SELECT EXISTS(SELECT 1 FROM pragma_table_info('google_budget') WHERE name='full_ms')"));
  if (!has_full) {
    ORVEL_TRY(conn_.batch("ALTER TABLE google_budget ADD COLUMN full_ms INTEGER"));
  }
  return repair_gmail_snippets();
}

Result<void> schema::Steps::repair_gmail_snippets() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY_ASSIGN(auto started,
                   conn_.execute("INSERT OR IGNORE INTO google_replica_migration VALUES('decode-snippets-v1')"));
  if (started == 0) return {};  // done before; the transaction rolls back empty
  std::int64_t last = 0;
  for (;;) {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::int64_t, std::string>(
                                    "SELECT row_id,preview FROM entries WHERE row_id>?1 AND a IN(SELECT a FROM "
                                    "google_accounts) AND id NOT LIKE '%:out:%' AND instr(preview,'&')>0 "
                                    "ORDER BY row_id LIMIT 256",
                                    last)));
    if (rows.empty()) break;
    for (const auto& [row_id, preview] : rows) {
      last = row_id;
      const std::string mended = orvel_mail::gmail_snippet(preview);
      if (mended != preview)
        ORVEL_TRY(conn_.execute("UPDATE entries SET preview=?2 WHERE row_id=?1", row_id, mended));
    }
  }
  return tx.commit();
}

}  // namespace orvel_store
