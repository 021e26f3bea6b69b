#include "orvel_store/roles.hpp"

namespace orvel_store::roles {

Result<void> apply(Connection& conn, std::string_view account) {
  if (auto r = conn.batch(
          "CREATE TABLE IF NOT EXISTS role_override(a TEXT,role TEXT,box TEXT NOT NULL,PRIMARY "
          "KEY(a,role)) WITHOUT ROWID");
      !r)
    return r;
  auto demoted = conn.execute(
      "UPDATE collections SET role='custom' WHERE a=?1 AND role IN (SELECT role FROM "
      "role_override WHERE a=?1) AND id NOT IN (SELECT box FROM role_override WHERE a=?1)",
      account);
  if (!demoted) return Err(std::move(demoted).error());
  auto given = conn.execute(
      "UPDATE collections SET role=(SELECT o.role FROM role_override o WHERE o.a=collections.a "
      "AND o.box=collections.id) WHERE a=?1 AND role!='inbox' AND id IN (SELECT box FROM "
      "role_override WHERE a=?1)",
      account);
  if (!given) return Err(std::move(given).error());
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> assigned(Connection& conn,
                                                                  std::string_view account) {
  std::vector<std::pair<std::string, std::string>> out;
  auto exists =
      conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='role_override')");
  if (!exists) return Err(std::move(exists).error());
  if (!*exists) return out;
  auto st = conn.prepare("SELECT role,box FROM role_override WHERE a=?1");
  if (!st) return Err(std::move(st).error());
  if (auto b = st->bind_all(account); !b) return Err(std::move(b).error());
  auto rows = st->rows<std::string, std::string>();
  if (!rows) return Err(std::move(rows).error());
  for (auto& [role, box] : *rows) out.emplace_back(std::move(role), std::move(box));
  return out;
}

}  // namespace orvel_store::roles
