#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "orvel_store/pages_testing.hpp"
#include "orvel_store/projection/projection.hpp"
#include "orvel_store/projection/read_model.hpp"

namespace orvel_store {
namespace month_counts_test {

using testing::kNow;
using testing::kOneDay;
using Months = std::vector<std::tuple<std::int32_t, std::uint8_t, std::uint64_t>>;

// The months as counted slot by slot, the way the list shows them.
Months counted(testing::Pages& p, const projection::ListScope& scope, std::int64_t offset_ms) {
  const std::string sql =
      "SELECT CAST(strftime('%Y',(date+?2)/1000,'unixepoch') AS INTEGER),CAST(strftime('%m',(date+?2)/1000,"
      "'unixepoch') AS INTEGER),count(*) FROM " +
      scope.slots("?3", "") + " GROUP BY 1,2 ORDER BY 1 DESC,2 DESC";
  auto rows = p.c.query_rows<std::int32_t, std::int64_t, std::int64_t>(sql, scope.scope, offset_ms, scope.since);
  EXPECT_TRUE(rows) << rows.error().message();
  Months out;
  if (!rows) return out;
  for (const auto& [y, m, n] : *rows) out.emplace_back(y, static_cast<std::uint8_t>(m), static_cast<std::uint64_t>(n));
  return out;
}

// Mail around the window's start, a returned snooze, month ends and mail
// from before 1970 (the last half second of 1969 among it).
void fill(testing::Pages& p) {
  const std::int64_t since = kNow - projection::kInboxWindowMs;
  int n = 0;
  auto thread = [&](std::int64_t date, const std::string& box) {
    const int i = n++;
    p.thread("t" + std::to_string(i), date, i % 3 == 0, {box});
  };
  for (std::int64_t d : {since - kOneDay, since - 1, since, since + 1, since + 3600000, since + kOneDay,
                         kNow - 40 * kOneDay, kNow - 5 * kOneDay, kNow - 1})
    thread(d, "acct:inbox");
  for (std::int64_t d : {std::int64_t{1767225599000}, std::int64_t{1767225600000},  // 2025-12-31T23:59:59Z, 2026-01-01Z
                         std::int64_t{1764547200000} - 1, std::int64_t{-500}, std::int64_t{-86400000} * 40,
                         std::int64_t{-7200000 - 300}})
    thread(d, "acct:archive");
  // Back from a snooze inside the window, its last message older than it.
  p.thread("back", since - 3 * kOneDay, true, {"acct:inbox"});
  p.run("INSERT INTO snoozes VALUES('acct','back',0,0,'later','returned'," + std::to_string(kNow - kOneDay) +
        ");INSERT INTO projection_dirty VALUES('acct','back') ON CONFLICT DO NOTHING");
  p.publish();
}

TEST(StoreMonthCounts, TalliedDaysCountWhatTheSlotsCount) {
  struct Case {
    std::string name;
    std::int32_t zone_s;     // the read model's zone
    std::int64_t offset_ms;  // the caller's
  };
  const std::vector<Case> cases = {
      {"UTC", 0, 0},
      {"two hours east", 7200, 7200000},
      {"five hours west", -18000, -18000000},
      {"a caller in another zone than the tallies", 0, 3600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Pages p;
    ASSERT_TRUE(p.s.enable_projection(c.zone_s));
    fill(p);
    for (const std::string scope : {"@inboxes", "acct:inbox", "acct:archive", "@live"}) {
      SCOPED_TRACE(scope);
      auto ls = p.s.read_model().list_scope(scope, kNow);
      ASSERT_TRUE(ls) << ls.error().message();
      auto got = p.s.read_model().month_counts(*ls, c.offset_ms);
      ASSERT_TRUE(got) << got.error().message();
      const Months want = counted(p, *ls, c.offset_ms);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace month_counts_test
}  // namespace orvel_store
