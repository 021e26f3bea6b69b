// Table set-up of the correspondents index and its versions.
//
// This build creates the tables and keeps their version; building the index
// from mail already stored, and the version-2 repair, come with the indexing
// itself. Until then an index that would need either is left unversioned (or
// at version 2), so that the build that has them still does the work.

#include "orvel_store/schema/schema_steps.hpp"

namespace orvel_store {

namespace {

constexpr std::int32_t kPeopleVersion = 3;

constexpr std::string_view kAlwaysTables = R"sql(
CREATE TABLE IF NOT EXISTS correspondent_sent(a TEXT,address TEXT,day INTEGER,n INTEGER NOT NULL,PRIMARY KEY(a,address,day),FOREIGN KEY(a,address) REFERENCES correspondent ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS people_version(v INTEGER NOT NULL);
)sql";

constexpr std::string_view kPeopleIndexTables = R"sql(
CREATE TABLE IF NOT EXISTS correspondent(a TEXT REFERENCES accounts(id) ON DELETE CASCADE,address TEXT,name TEXT NOT NULL,last_ms INTEGER NOT NULL,written INTEGER NOT NULL,PRIMARY KEY(a,address)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS correspondent_rank ON correspondent(a,written DESC,last_ms DESC,address);
CREATE TABLE IF NOT EXISTS correspondent_term(a TEXT,address TEXT,term TEXT,PRIMARY KEY(a,address,term),FOREIGN KEY(a,address) REFERENCES correspondent ON DELETE CASCADE) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS correspondent_match ON correspondent_term(a,term,address);
CREATE TABLE IF NOT EXISTS correspondent_sent(a TEXT,address TEXT,day INTEGER,n INTEGER NOT NULL,PRIMARY KEY(a,address,day),FOREIGN KEY(a,address) REFERENCES correspondent ON DELETE CASCADE) WITHOUT ROWID;
)sql";

constexpr std::string_view kDropIndex = R"sql(
DELETE FROM correspondent_term;
DELETE FROM correspondent_sent;
DELETE FROM correspondent;
DROP INDEX IF EXISTS correspondent_rank;
DROP INDEX IF EXISTS correspondent_match;
DROP TABLE correspondent_term;
DROP TABLE correspondent_sent;
DROP TABLE correspondent;
)sql";

Result<void> write_version(Connection& conn, std::int32_t v) {
  ORVEL_TRY(conn.batch("DELETE FROM people_version"));
  ORVEL_TRY(conn.execute("INSERT INTO people_version VALUES(?1)", v));
  return {};
}

// Whether the profile holds mail or accepted sends the index would be built from.
Result<bool> has_sources(Connection& conn) {
  auto entries = conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM entries)");
  if (!entries || *entries) return entries;
  auto submissions = conn.has_object("submission");
  if (!submissions || !*submissions) return submissions;
  return conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM submission WHERE state='accepted')");
}

}  // namespace

Result<void> schema::Steps::init_people() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.batch(kAlwaysTables));
  ORVEL_TRY_ASSIGN(auto has_index,
                   conn_.query_one<bool>(
                       "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='correspondent')"));
  if (!has_index) {
    ORVEL_TRY(conn_.batch(kPeopleIndexTables));
    ORVEL_TRY_ASSIGN(auto sources, has_sources(conn_));
    if (!sources) {
      ORVEL_TRY(write_version(conn_, kPeopleVersion));
    }
    return tx.commit();
  }
  ORVEL_TRY_ASSIGN(auto version, conn_.query_one<std::int64_t>(
                                     "SELECT coalesce((SELECT max(v) FROM people_version),0)"));
  if (version < 2) {
    // An index from before version 2 is not worth repairing: drop it, commit,
    // and build it afresh.
    ORVEL_TRY(conn_.batch(kDropIndex));
    ORVEL_TRY(tx.commit());
    return init_people();
  }
  return tx.commit();
}

}  // namespace orvel_store
