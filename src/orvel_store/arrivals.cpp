#include "orvel_store/arrivals.hpp"

#include "orvel_store/table_exists.hpp"

namespace orvel_store::arrivals {

namespace {
constexpr std::int64_t kFeedLength = 1000;
}  // namespace

Result<void> note(Connection& conn, std::string_view account, std::string_view entry,
                  std::string_view conversation, std::int64_t date_ms) {
  // Stores opened before the table existed note nothing.
  ORVEL_TRY_ASSIGN(auto watched, table_exists(conn, "arrival_base"));
  if (!watched) return {};
  // The database's clock is read by the insert itself, and only when it
  // inserts: a sync pass takes in thousands of messages before the account
  // has a base, and asking for the clock apart cost a statement each.
  ORVEL_TRY_ASSIGN(auto noted,
                   conn.execute("INSERT INTO arrival(a,entry,conversation,at_ms) SELECT "
                                "?1,?2,?3,CAST((julianday('now') - 2440587.5) * 86400000.0 AS "
                                "INTEGER) WHERE EXISTS(SELECT 1 FROM arrival_base WHERE a=?1 AND "
                                "?4>=since_ms-?5)",
                                account, entry, conversation, date_ms, kBaseSlackMs));
  if (noted != 1) return {};
  ORVEL_TRY(conn.execute(
      "DELETE FROM arrival WHERE a=?1 AND seq<=(SELECT seq FROM arrival WHERE a=?1 ORDER BY seq "
      "DESC LIMIT 1 OFFSET ?2)",
      account, kFeedLength));
  return {};
}

Result<bool> body_complete(Connection& conn, std::string_view account, std::string_view conversation,
                           std::string_view entry) {
  return conn.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM entries WHERE a=?1 AND conversation=?2 AND id=?3) "
      "AND NOT EXISTS(SELECT 1 FROM part_cut WHERE a=?1 AND entry=?3) "
      "AND NOT EXISTS(SELECT 1 FROM entry_problem WHERE a=?1 AND entry=?3) "
      "AND NOT EXISTS(SELECT 1 FROM parts WHERE a=?1 AND entry=?3 AND mime LIKE 'text/%' AND "
      "filename IS NULL AND downloadable AND original IS NULL) "
      "AND NOT EXISTS(SELECT 1 FROM parts p JOIN mime_descriptor d ON (d.a,d.entry,d.part)=(p.a,p.entry,p.id) "
      "WHERE p.a=?1 AND p.entry=?3 AND d.cid IS NOT NULL AND p.original IS NULL)",
      account, conversation, entry);
}

}  // namespace orvel_store::arrivals
