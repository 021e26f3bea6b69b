// Table set-up of the correspondents index and its versions: a missing index
// is built from the stored mail, one from before version 2 is dropped and
// built afresh, one of version 2 is mended.

#include "orvel_store/people.hpp"
#include "orvel_store/schema/schema_steps.hpp"
#include "orvel_store/table_exists.hpp"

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

}  // namespace

Result<void> schema::Steps::init_people() {
  ORVEL_TRY_ASSIGN(auto tx, Transaction::begin(conn_));
  ORVEL_TRY(conn_.batch(kAlwaysTables));
  ORVEL_TRY_ASSIGN(auto send_as, table_exists(conn_, "send_as"));
  ORVEL_TRY_ASSIGN(auto has_index,
                   conn_.query_one<bool>(
                       "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='correspondent')"));
  if (!has_index) {
    ORVEL_TRY(conn_.batch(kPeopleIndexTables));
    ORVEL_TRY(write_version(conn_, kPeopleVersion));
    ORVEL_TRY(people::build(conn_, send_as));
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
  if (version == 2) {
    ORVEL_TRY(people::repair(conn_, send_as));
    ORVEL_TRY(write_version(conn_, kPeopleVersion));
  }
  return tx.commit();
}

}  // namespace orvel_store
