// List segments: a page of a list scope cut from its slots, newest first,
// under unread, facet and date filters, each card with its fresh flag.

#include <string>
#include <variant>

#include "orvel_store/projection/cards.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {

namespace {

// The filter text of a segment read with bare "?" placeholders, and the
// values they stand for in order.
struct SegmentFilter {
  std::string sql;
  std::vector<std::variant<std::string, std::int64_t>> values;
  bool one_kind = false;  // every facet has the same kind
  bool empty = false;     // an empty facet list: nothing matches
};

SegmentFilter segment_filter(const projection::ListScope& scope,
                             const std::optional<std::vector<projection::Facet>>& facets,
                             std::optional<std::pair<std::int64_t, std::int64_t>> range,
                             bool unread_only) {
  SegmentFilter f;
  if (unread_only) f.sql += " AND x.u=1";
  if (facets && !facets->empty()) {
    f.one_kind = true;
    for (const auto& facet : *facets) f.one_kind = f.one_kind && facet.kind == facets->front().kind;
    if (f.one_kind) {
      f.sql += " AND x.kind=?";
      f.values.emplace_back(facets->front().kind);
    }
  }
  if (range) {
    f.sql += " AND x.date>=? AND x.date<?";
    f.values.emplace_back(range->first);
    f.values.emplace_back(range->second);
  }
  if (facets && facets->empty()) {
    f.empty = true;
    return f;
  }
  if (facets) {
    const char* u = scope.live_unread ? "x.u" : "coalesce(o.u,x.u)";
    f.sql += " AND (";
    for (std::size_t i = 0; i < facets->size(); ++i) {
      const auto& facet = (*facets)[i];
      if (i) f.sql += " OR ";
      f.sql += "(x.kind=? AND x.team=? AND x.invite=? AND ";
      f.sql += u;
      f.sql += "=?)";
      f.values.emplace_back(facet.kind);
      f.values.emplace_back(std::int64_t{facet.team});
      f.values.emplace_back(std::int64_t{facet.invite});
      f.values.emplace_back(std::int64_t{facet.unread});
    }
    f.sql += ")";
  }
  return f;
}

// `sql` with its bare placeholders numbered from `first`.
std::string number_placeholders(std::string_view sql, int first) {
  std::string out;
  for (char ch : sql) {
    out += ch;
    if (ch == '?') out += std::to_string(first++);
  }
  return out;
}

Result<void> bind_filter(Statement& st, int first, const SegmentFilter& f) {
  for (const auto& v : f.values) {
    ORVEL_TRY(std::visit([&](const auto& x) { return st.bind(first++, x); }, v));
  }
  return {};
}

}  // namespace

Result<std::vector<std::pair<orvel_api::mail::Card, bool>>> projection::ReadModel::segment(
    const projection::ListScope& scope, const std::optional<std::vector<projection::Facet>>& facets,
    std::optional<std::pair<std::int64_t, std::int64_t>> range, std::int64_t offset,
    std::int64_t limit, bool unread_only) {
  std::vector<std::pair<orvel_api::mail::Card, bool>> out;
  const SegmentFilter f = segment_filter(scope, facets, range, unread_only);
  if (f.empty) return out;
  ORVEL_TRY_ASSIGN(auto writes, has_active_writes());

  std::string sql = "WITH batch AS MATERIALIZED(SELECT x.*,";
  sql += scope.live_unread ? "x.u" : "coalesce(o.u,x.u)";
  sql += " fresh FROM scope_slot x ";
  sql += f.one_kind ? "INDEXED BY slot_kind" : "INDEXED BY slot_date";
  if (!scope.live_unread) sql += " LEFT JOIN fresh_old o ON(o.a,o.id)=(x.a,x.id)";
  sql += " WHERE x.scope=?1 AND x.date>=?4 AND " + projection::shown("x.a");
  sql += number_placeholders(f.sql, 5);
  if (scope.since != projection::kNoWindow)
    sql += " AND EXISTS(SELECT 1 FROM conversations c WHERE (c.a,c.id)=(x.a,x.id) AND "
           "c.last_ms>=?4)";
  sql += " ORDER BY x.date DESC,x.a,x.id LIMIT ?3 OFFSET ?2) SELECT " +
         projection::card_columns(writes, true) +
         " FROM batch x JOIN conversations c ON(c.a,c.id)=(x.a,x.id) JOIN entries last ON "
         "last.row_id=" +
         projection::newest("x.a,x.id", "e.row_id") + " ORDER BY x.date DESC,x.a,x.id";

  std::vector<orvel_api::mail::Card> cards;
  std::vector<bool> fresh;
  {
    ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
    ORVEL_TRY(st.bind_all(scope.scope, offset, limit, scope.since));
    ORVEL_TRY(bind_filter(st, 5, f));
    for (;;) {
      ORVEL_TRY_ASSIGN(auto has, st.step());
      if (!has) break;
      ORVEL_TRY_ASSIGN(auto row, projection::card_row(st, true));
      cards.push_back(std::move(row.first));
      fresh.push_back(row.second);
    }
  }
  cards = card_arrivals(std::move(cards));
  out.reserve(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) out.emplace_back(std::move(cards[i]), fresh[i]);
  return out;
}

Result<std::int64_t> projection::ReadModel::segment_newer(
    const projection::ListScope& scope, const std::optional<std::vector<projection::Facet>>& facets,
    std::optional<std::pair<std::int64_t, std::int64_t>> range, std::int64_t date,
    bool unread_only) {
  const SegmentFilter f = segment_filter(scope, facets, range, unread_only);
  if (f.empty) return std::int64_t{0};
  std::string sql = "SELECT count(*) FROM " + scope.slots("?3", "") + " x ";
  if (!scope.live_unread) sql += "LEFT JOIN fresh_old o ON(o.a,o.id)=(x.a,x.id)";
  sql += " WHERE x.scope=?1 AND x.date>=?2 AND " + projection::shown("x.a") +
         number_placeholders(f.sql, 4);
  ORVEL_TRY_ASSIGN(auto st, conn_.prepare(sql));
  ORVEL_TRY(st.bind_all(scope.scope, date, scope.since));
  ORVEL_TRY(bind_filter(st, 4, f));
  ORVEL_TRY_ASSIGN(auto has, st.step());
  if (!has) return Err(no_row_error());
  return st.column<std::int64_t>(0);
}

}  // namespace orvel_store
