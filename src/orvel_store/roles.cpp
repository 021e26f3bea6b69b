#include "orvel_store/roles.hpp"

namespace orvel_store::roles {

Result<void> apply(Connection& conn, std::string_view account) {
  ORVEL_TRY(conn.batch(
      "CREATE TABLE IF NOT EXISTS role_override(a TEXT,role TEXT,box TEXT NOT NULL,PRIMARY "
      "KEY(a,role)) WITHOUT ROWID"));
  ORVEL_TRY(conn.execute(
      "UPDATE collections SET role='custom' WHERE a=?1 AND role IN (SELECT role FROM "
      "role_override WHERE a=?1) AND id NOT IN (SELECT box FROM role_override WHERE a=?1)",
      account));
  ORVEL_TRY(conn.execute(
      "UPDATE collections SET role=(SELECT o.role FROM role_override o WHERE o.a=collections.a "
      "AND o.box=collections.id) WHERE a=?1 AND role!='inbox' AND id IN (SELECT box FROM "
      "role_override WHERE a=?1)",
      account));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> assigned(Connection& conn,
                                                                  std::string_view account) {
  std::vector<std::pair<std::string, std::string>> out;
  ORVEL_TRY_ASSIGN(auto exists,
                   conn.query_one<bool>(
                       "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='role_override')"));
  if (!exists) return out;
  ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT role,box FROM role_override WHERE a=?1"));
  ORVEL_TRY(st.bind_all(account));
  ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::string>()));
  for (auto& [role, box] : rows) out.emplace_back(std::move(role), std::move(box));
  return out;
}

}  // namespace orvel_store::roles
