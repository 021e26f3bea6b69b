#include "orvel_store/imap.hpp"

#include <cstdint>
#include <optional>

namespace orvel_store::imap {

Result<void> refresh_group(Connection& conn, std::string_view account,
                           std::string_view conversation) {
  ORVEL_TRY_ASSIGN(
      auto newest,
      conn.query_one<std::optional<std::int64_t>>(
          "SELECT coalesce((SELECT max(date_ms) FROM entries e WHERE a=?1 AND conversation=?2 AND "
          "NOT EXISTS(SELECT 1 FROM memberships dm CROSS JOIN collections db ON "
          "(db.a,db.id)=(dm.a,dm.box) WHERE (dm.a,dm.entry)=(e.a,e.id) AND db.role='drafts')),"
          "(SELECT max(date_ms) FROM entries WHERE a=?1 AND conversation=?2))",
          account, conversation));
  if (!newest) {
    ORVEL_TRY(
        conn.execute("DELETE FROM conversations WHERE a=?1 AND id=?2", account, conversation));
    return {};
  }
  ORVEL_TRY(conn.execute("UPDATE conversations SET last_ms=?3 WHERE a=?1 AND id=?2", account,
                         conversation, *newest));
  return {};
}

}  // namespace orvel_store::imap
