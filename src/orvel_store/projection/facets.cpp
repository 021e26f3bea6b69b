// Where given conversations stand in a list scope (their facets), and the
// conversations of a scope's groups of kinds, read without cards; and the
// inbox box of an account. Reads only, any store.

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_api/list.hpp"
#include "orvel_core/json/writer.hpp"
#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

Result<std::vector<std::tuple<orvel_api::list::Key, projection::Facet, bool>>>
projection::ReadModel::inbox_facets(const projection::ListScope& scope,
                                    const std::vector<orvel_api::list::Key>& keys) {
  // One statement for any number of keys: they travel as one JSON text.
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) list += ',';
    list += '[';
    orvel_core::json::append_quoted(list, keys[i].account);
    list += ',';
    orvel_core::json::append_quoted(list, keys[i].id);
    list += ']';
  }
  list += ']';
  const bool live = scope.live_unread;
  const std::string sql = "SELECT x.a,x.id,x.kind,x.team,x.invite," + std::string(live ? "x.u" : "coalesce(o.u,x.u)") +
                          ",x.u\n            FROM json_each(?3) k CROSS JOIN " + scope.slots("?2", "") +
                          " x ON (x.a,x.id)=(k.value->>0,k.value->>1)\n            " +
                          (live ? "" : "LEFT JOIN fresh_old o ON (o.a,o.id)=(x.a,x.id)") + "\n            WHERE " +
                          projection::shown("x.a") + "\n            ORDER BY x.date DESC,x.a,x.id";
  ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string, std::string, std::int64_t, std::int64_t,
                                                std::int64_t, std::int64_t>(sql, scope.scope, scope.since, list)));
  std::vector<std::tuple<orvel_api::list::Key, projection::Facet, bool>> out;
  out.reserve(rows.size());
  for (auto& [a, id, kind, team, invite, shown_u, u] : rows) {
    out.emplace_back(orvel_api::list::Key(std::move(a), std::move(id)),
                     projection::Facet{std::move(kind), team != 0, invite != 0, shown_u != 0}, u != 0);
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> projection::ReadModel::group_keys(
    const projection::ListScope& scope, const std::set<std::string>& kinds) {
  std::vector<std::pair<std::string, std::string>> out;
  if (kinds.empty()) return out;
  const std::string sql = "SELECT a,id FROM " + scope.slots("?3", "") + " WHERE scope=?1 AND kind=?2 AND " +
                          projection::shown("a") + " ORDER BY date DESC,a,id";
  for (const auto& kind : kinds) {
    ORVEL_TRY_ASSIGN(auto rows, (conn_.query_rows<std::string, std::string>(sql, scope.scope, kind, scope.since)));
    for (auto& [a, id] : rows) out.emplace_back(std::move(a), std::move(id));
  }
  return out;
}

}  // namespace orvel_store
