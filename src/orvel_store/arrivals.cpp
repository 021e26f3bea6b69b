#include "orvel_store/arrivals.hpp"

#include "orvel_store/table_exists.hpp"

namespace orvel_store::arrivals {

namespace {
constexpr std::int64_t kBaseSlackMs = 600000;
constexpr std::int64_t kFeedLength = 1000;
}  // namespace

Result<void> note(Connection& conn, std::string_view account, std::string_view entry,
                  std::string_view conversation, std::int64_t date_ms) {
  // Stores opened before the table existed note nothing.
  ORVEL_TRY_ASSIGN(auto watched, table_exists(conn, "arrival_base"));
  if (!watched) return {};
  ORVEL_TRY_ASSIGN(auto clock,
                   conn.query_one<std::int64_t>(
                       "SELECT CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)"));
  ORVEL_TRY_ASSIGN(auto noted,
                   conn.execute("INSERT INTO arrival(a,entry,conversation,at_ms) SELECT "
                                "?1,?2,?3,?4 WHERE EXISTS(SELECT 1 "
                                "FROM arrival_base WHERE a=?1 AND ?5>=since_ms-?6)",
                                account, entry, conversation, clock, date_ms, kBaseSlackMs));
  if (noted != 1) return {};
  ORVEL_TRY(conn.execute(
      "DELETE FROM arrival WHERE a=?1 AND seq<=(SELECT seq FROM arrival WHERE a=?1 ORDER BY seq "
      "DESC LIMIT 1 OFFSET ?2)",
      account, kFeedLength));
  return {};
}

}  // namespace orvel_store::arrivals
