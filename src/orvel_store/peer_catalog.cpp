#include "orvel_store/peer_catalog.hpp"

namespace orvel_store::repl {

Result<std::optional<std::string>> unsigned_catalog_text(Connection& conn, std::string_view account) {
  ORVEL_TRY_ASSIGN(auto copies, conn.has_object("repl_import"));
  if (!copies) return std::optional<std::string>{};
  return conn.query_optional<std::string>(
      "SELECT c.data FROM peer_catalog c JOIN accounts ac ON ac.id=c.a "
      "WHERE c.a=?1 AND ac.kind=c.data->>'kind' "
      "AND NOT EXISTS(SELECT 1 FROM google_accounts WHERE a=?1) "
      "AND NOT EXISTS(SELECT 1 FROM imap_accounts WHERE a=?1)",
      account);
}

}  // namespace orvel_store::repl
