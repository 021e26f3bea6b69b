#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/projection/tallies.hpp"

#include <sqlite3.h>

#include <map>
#include <utility>

namespace orvel_store::projection {

namespace {

constexpr std::int64_t kTallyDay = 86400000;

using TallyMap = std::map<std::pair<Facet, std::int64_t>, orvel_api::mail::Count>;

// Grouped in the table's key order, so that no sort is needed: the rows of
// different accounts are summed in the map.
constexpr const char* kTallyGroups = " GROUP BY a,kind,team,invite,u,day";

std::string tally_shown() { return shown("x.a"); }

void tally_add(orvel_api::mail::Count& c, std::uint64_t n, bool unread) {
  c.total += n;
  if (unread) c.unread += n;
}

std::uint64_t tally_minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

Facet tally_facet(std::string kind, std::int64_t team, std::int64_t invite, std::int64_t u) {
  return Facet{std::move(kind), team != 0, invite != 0, u != 0};
}

// Adds rows (kind, team, invite, u, day, n) to the map.
Result<void> add_tallies(Connection& c, TallyMap& map, const std::string& sql, std::string_view scope,
                         std::optional<std::int64_t> from) {
  ORVEL_TRY_ASSIGN(auto st, c.prepare(sql));
  ORVEL_TRY(st.bind(1, scope));
  if (from) ORVEL_TRY(st.bind(2, *from));
  ORVEL_TRY_ASSIGN(auto rows, (st.rows<std::string, std::int64_t, std::int64_t, std::int64_t,
                                       std::int64_t, std::uint64_t>()));
  for (auto& [kind, team, invite, u, day, n] : rows) {
    Facet f = tally_facet(std::move(kind), team, invite, u);
    const bool unread = f.unread;
    tally_add(map[{std::move(f), day}], n, unread);
  }
  return {};
}

}  // namespace

namespace {

// `snoozes`: whether the profile holds the snoozes table.
Result<std::vector<Bin>> tally_bins(Connection& c, const ListScope& scope, bool snoozes) {
  TallyMap map;
  const bool window = scope.since != kNoWindow;
  const std::string shown_a = shown("a");
  if (!window) {
    ORVEL_TRY(add_tallies(c, map,
                          "SELECT kind,team,invite,u,day,sum(n) FROM scope_tally WHERE scope=?1 AND " +
                              shown_a + kTallyGroups,
                          scope.scope, std::nullopt));
  } else {
    ORVEL_TRY_ASSIGN(auto offset, c.query_one<std::int64_t>("SELECT offset_ms FROM projection_zone"));
    const std::int64_t first = day_of(scope.since, offset);
    const std::int64_t next = first + kTallyDay;
    ORVEL_TRY(add_tallies(c, map,
                          "SELECT kind,team,invite,u,day,sum(n) FROM scope_tally WHERE scope=?1 AND "
                          "day>=?2 AND " +
                              shown_a + kTallyGroups,
                          scope.scope, next));
    // The window's first day is partial: count it from the slots.
    {
      ORVEL_TRY_ASSIGN(
          auto rows,
          (c.query_rows<std::string, std::int64_t, std::int64_t, std::int64_t, std::uint64_t>(
              "SELECT s.kind,s.team,s.invite,s.u,count(*) FROM scope_slot s INDEXED BY slot_date "
              "WHERE s.scope=?1 AND s.date>=?2 AND s.date<?3 AND EXISTS(SELECT 1 FROM "
              "conversations c WHERE (c.a,c.id)=(s.a,s.id) AND c.last_ms>=?2) AND " +
                  shown("s.a") + " GROUP BY s.kind,s.team,s.invite,s.u",
              scope.scope, scope.since, next)));
      for (auto& [kind, team, invite, u, n] : rows) {
        Facet f = tally_facet(std::move(kind), team, invite, u);
        const bool unread = f.unread;
        tally_add(map[{std::move(f), first}], n, unread);
      }
    }
    // A conversation back from a snooze is dated by its return, but a segment
    // does not list it while its last message is older than the window.
    if (snoozes) {
      ORVEL_TRY_ASSIGN(
          auto rows,
          (c.query_rows<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                        std::uint64_t>(
              "SELECT x.kind,x.team,x.invite,x.u,x.date-(((x.date+?3)%86400000+86400000)%86400000) "
              "day,count(*) FROM snoozes z CROSS JOIN scope_slot x ON "
              "(x.scope,x.a,x.id)=(?1,z.a,z.conversation) CROSS JOIN conversations c ON "
              "(c.a,c.id)=(z.a,z.conversation) WHERE z.state='returned' AND x.date>=?2 AND "
              "c.last_ms<?4 AND " +
                  tally_shown() + " GROUP BY x.kind,x.team,x.invite,x.u,day",
              scope.scope, next, offset, scope.since)));
      for (auto& [kind, team, invite, u, day, n] : rows) {
        auto it = map.find({tally_facet(std::move(kind), team, invite, u), day});
        if (it == map.end()) continue;
        it->second.total = tally_minus(it->second.total, n);
        if (it->first.first.unread) it->second.unread = tally_minus(it->second.unread, n);
      }
    }
  }

  if (!scope.live_unread) {
    // The fresh set shows a conversation with the unread flag it had when the
    // set was taken: move its count back to that facet.
    std::string sql =
        "SELECT x.kind,x.team,x.invite,x.u,o.u,x.date-(((x.date+(SELECT offset_ms FROM "
        "projection_zone))%86400000+86400000)%86400000) day,count(*)\n       FROM fresh_old o "
        "CROSS JOIN scope_slot x ON (x.scope,x.a,x.id)=(?1,o.a,o.id) WHERE o.u!=x.u";
    sql += window ? "\n       AND x.date>=?2 AND EXISTS(SELECT 1 FROM conversations c WHERE "
                    "(c.a,c.id)=(x.a,x.id) AND c.last_ms>=?2)"
                  : " AND ?2=?2";
    sql += "\n       AND " + tally_shown() + " GROUP BY x.kind,x.team,x.invite,x.u,o.u,day";
    ORVEL_TRY_ASSIGN(auto rows,
                     (c.query_rows<std::string, std::int64_t, std::int64_t, std::int64_t,
                                   std::int64_t, std::int64_t, std::uint64_t>(sql, scope.scope,
                                                                             scope.since)));
    for (auto& [kind, team, invite, u, old_u, day, n] : rows) {
      Facet now = tally_facet(kind, team, invite, u);
      Facet then = tally_facet(std::move(kind), team, invite, old_u);
      auto it = map.find({now, day});
      if (it == map.end())
        return Err(Error::sql(SQLITE_MISMATCH, "inconsistent freshness counts"));
      it->second.total = tally_minus(it->second.total, n);
      if (now.unread) it->second.unread = tally_minus(it->second.unread, n);
      tally_add(map[{std::move(then), day}], n, old_u != 0);
    }
  }

  std::vector<Bin> out;
  out.reserve(map.size());
  for (auto& [key, count] : map)
    if (count.total != 0) out.push_back(Bin{key.first, key.second, count});
  return out;
}

}  // namespace

namespace {

// The slots of `kind` in the scope joined to each one's newest message.
std::string stack_heads_from(const ListScope& scope, std::string_view since_param) {
  return " FROM " + scope.slots(since_param, "") +
         " x CROSS JOIN entries last ON last.row_id=" + newest("x.a,x.id", "e.row_id") +
         " WHERE x.scope=?1 AND x.kind=?2 AND " + tally_shown();
}

Result<std::vector<StackHead>> stack_top_cards(Connection& c, const ListScope& scope, std::string_view kind,
                                                std::uint64_t limit) {
  const std::string sql = "SELECT x.date,last.author,last.endpoint" + stack_heads_from(scope, "?4") +
                          " ORDER BY x.date DESC,x.a,x.id LIMIT ?3";
  ORVEL_TRY_ASSIGN(auto rows, (c
                                   .query_rows<std::int64_t, std::string, std::optional<std::string>>(
                                       sql, scope.scope, kind, limit, scope.since)));
  std::vector<StackHead> out;
  out.reserve(rows.size());
  for (auto& [date, author, endpoint] : rows)
    out.push_back(StackHead{std::move(author), std::move(endpoint), date});
  return out;
}

Result<std::vector<std::string>> stack_authors(Connection& c, const ListScope& scope, std::string_view kind) {
  const std::string sql = "SELECT last.author" + stack_heads_from(scope, "?3") +
                          " GROUP BY last.author ORDER BY max(x.date) DESC,min(x.id) LIMIT 6";
  ORVEL_TRY_ASSIGN(auto rows, (c.query_rows<std::string>(sql, scope.scope, kind,
                                                                           scope.since)));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& [author] : rows) out.push_back(std::move(author));
  return out;
}

// `send_as`: whether the profile holds the send_as table.
Result<std::vector<std::string>> sending_addresses(Connection& c, std::string_view account,
                                                   bool send_as) {
  ORVEL_TRY_ASSIGN(auto rows, (c.query_rows<std::string, std::optional<std::string>>(
                                  "SELECT kind,endpoint FROM accounts WHERE id=?1", account)));
  if (rows.empty()) return Err(no_row_error());
  auto& [kind, endpoint] = rows.front();
  std::vector<std::string> out;
  if (kind != "google") {
    if (endpoint) out.push_back(std::move(*endpoint));
    return out;
  }
  if (!send_as) return out;
  ORVEL_TRY_ASSIGN(auto aliases, c.query_rows<std::string>(
                                     "SELECT address FROM send_as WHERE a=?1 ORDER BY "
                                     "preferred DESC,address",
                                     account));
  for (auto& [address] : aliases) out.push_back(std::move(address));
  return out;
}

}  // namespace

}  // namespace orvel_store::projection

namespace orvel_store {

Result<std::vector<projection::Bin>> projection::ReadModel::bins(
    const projection::ListScope& scope) {
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  return projection::tally_bins(conn_, scope, schema->snoozes);
}

Result<std::vector<projection::StackHead>> projection::ReadModel::top_cards(
    const projection::ListScope& scope, std::string_view kind, std::uint64_t limit) {
  return projection::stack_top_cards(conn_, scope, kind, limit);
}

Result<std::vector<std::string>> projection::ReadModel::stack_senders(
    const projection::ListScope& scope, std::string_view kind) {
  return projection::stack_authors(conn_, scope, kind);
}

Result<std::vector<std::string>> projection::ReadModel::identity_addresses(
    std::string_view account) {
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  return projection::sending_addresses(conn_, account, schema->send_as);
}

}  // namespace orvel_store
