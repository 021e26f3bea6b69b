// A scope's conversations per local month. The count is the number of the
// scope's slots (inside the inbox window for a windowed scope) per month of
// their local date; whole days are summed from the day tallies instead of
// counting every slot, when the tallies' days are the caller's local days.

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"
#include "orvel_store/store.hpp"

namespace orvel_store {

namespace {

constexpr std::int64_t kMonthDay = 86400000;

using MonthMap = std::map<std::pair<std::int32_t, std::int64_t>, std::int64_t>;

// The local year and month of `column` + ?2, as the list shows them.
std::string month_columns(std::string_view column) {
  const std::string t = "(" + std::string(column) + "+?2)/1000,'unixepoch'";
  return "CAST(strftime('%Y'," + t + ") AS INTEGER),CAST(strftime('%m'," + t + ") AS INTEGER)";
}

// Adds (or with `sign` −1 takes away) the rows (year, month, count) of `sql`.
template <class... A>
Result<void> add_months(Connection& c, MonthMap& months, const std::string& sql, std::int64_t sign,
                        const A&... args) {
  ORVEL_TRY_ASSIGN(auto rows, (c.query_rows<std::int32_t, std::int64_t, std::int64_t>(sql, args...)));
  for (const auto& [year, month, count] : rows) months[{year, month}] += sign * count;
  return {};
}

}  // namespace

Result<std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint64_t>>>
projection::ReadModel::month_counts(const projection::ListScope& scope, std::int64_t offset_ms) {
  MonthMap months;
  const std::string slot_months = "SELECT " + month_columns("date") + ",count(*) FROM " + scope.slots("?3", "");
  ORVEL_TRY_ASSIGN(auto zone, conn_.query_one<std::int64_t>("SELECT offset_ms FROM projection_zone"));
  if (zone != offset_ms) {
    // The tallies' days are not the caller's: count the slots themselves.
    ORVEL_TRY(add_months(conn_, months, slot_months + " GROUP BY 1,2", 1, scope.scope, offset_ms, scope.since));
  } else {
    // Tallied days from `from` on: past the window's first, partial day, and
    // not before 1970 local time, where the slots' whole-second division
    // rounds toward zero and a day's last moments may fall in another month.
    std::int64_t from = -offset_ms;
    if (scope.since != projection::kNoWindow) {
      from = std::max(from, projection::day_of(scope.since, offset_ms) + kMonthDay);
    }
    ORVEL_TRY(add_months(conn_, months,
                         "SELECT " + month_columns("day") +
                             ",sum(n) FROM scope_tally WHERE scope=?1 AND day>=?3 GROUP BY 1,2",
                         1, scope.scope, offset_ms, from));
    ORVEL_TRY(add_months(conn_, months, slot_months + " WHERE date<?4 GROUP BY 1,2", 1, scope.scope, offset_ms,
                         scope.since, from));
    // In a window only the slots of conversations whose last message is
    // inside it count; a tallied slot dated later than its conversation is
    // one back from a snooze.
    ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
    if (scope.since != projection::kNoWindow && schema->snoozes) {
      ORVEL_TRY(add_months(conn_, months,
                           "SELECT " + month_columns("x.date") +
                               ",count(*) FROM snoozes z CROSS JOIN scope_slot x ON "
                               "(x.scope,x.a,x.id)=(?1,z.a,z.conversation) CROSS JOIN conversations c ON "
                               "(c.a,c.id)=(z.a,z.conversation) WHERE x.date>=?3 AND c.last_ms<?4 GROUP BY 1,2",
                           -1, scope.scope, offset_ms, from, scope.since));
    }
  }
  std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint64_t>> out;
  out.reserve(months.size());
  for (auto it = months.rbegin(); it != months.rend(); ++it) {
    if (it->second <= 0) continue;
    out.emplace_back(it->first.first, static_cast<std::uint8_t>(it->first.second),
                     static_cast<std::uint64_t>(it->second));
  }
  return out;
}

}  // namespace orvel_store
