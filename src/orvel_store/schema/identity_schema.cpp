// Table set-up of the identity facts: send-as addresses seen, address checks,
// invitation answers, step checks, chosen From addresses, provider counts.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

Result<void> schema::Steps::init_identity_facts() {
  // Answers kept before the column took its present name keep their rows.
  ORVEL_TRY_ASSIGN(auto older,
                   conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM pragma_table_info('invite_answer') WHERE "
                                         "name='partstat') AND NOT EXISTS(SELECT 1 FROM "
                                         "pragma_table_info('invite_answer') WHERE name='answer')"));
  if (older) ORVEL_TRY(conn_.batch("ALTER TABLE invite_answer RENAME COLUMN partstat TO answer"));
  ORVEL_TRY(conn_.batch(R"sql(
CREATE TABLE IF NOT EXISTS identity_seen(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,address TEXT NOT NULL COLLATE NOCASE,first_ms INTEGER NOT NULL,last_ms INTEGER NOT NULL,PRIMARY KEY(a,address));
CREATE TABLE IF NOT EXISTS identity_check(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,address TEXT NOT NULL COLLATE NOCASE,at_ms INTEGER NOT NULL,passed INTEGER NOT NULL,why TEXT,PRIMARY KEY(a,address));
CREATE TABLE IF NOT EXISTS invite_answer(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,uid TEXT NOT NULL,instance TEXT NOT NULL,answer TEXT NOT NULL,at_ms INTEGER NOT NULL,sequence INTEGER NOT NULL,start_ms INTEGER,end_ms INTEGER,location TEXT NOT NULL,held INTEGER,PRIMARY KEY(a,uid,instance));
CREATE TABLE IF NOT EXISTS step_check(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,at_ms INTEGER NOT NULL,ok INTEGER NOT NULL,detail TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS default_from(a TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,address TEXT NOT NULL COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS provider_count(a TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,box TEXT NOT NULL,total INTEGER NOT NULL,unread INTEGER NOT NULL,conversations INTEGER NOT NULL,at_ms INTEGER NOT NULL,PRIMARY KEY(a,box));
)sql"));
  ORVEL_TRY_ASSIGN(
      auto send_as,
      conn_.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='send_as')"));
  if (!send_as) return {};
  // Every open: addresses already present keep their times.
  return conn_.batch("INSERT OR IGNORE INTO identity_seen SELECT a,address,0,0 FROM send_as");
}

}  // namespace orvel_store
