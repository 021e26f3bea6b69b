#include "orvel_engine/list/buckets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_engine/list/list_testing.hpp"

namespace orvel_engine::list {
namespace buckets_test {

using orvel_api::mail::Count;
using orvel_core::time::LocalClock;
using testing::kDayMs;
using testing::ListProfile;

constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kDec6 = 1764979200000;  // 2025-12-06T00:00Z, a Saturday
constexpr std::int64_t kMar29 = 1743206400000;  // 2025-03-29T00:00Z

std::vector<Bucket> cut(ListProfile& p, const orvel_store::projection::ListScope& scope,
                        const std::optional<std::vector<Facet>>& filter, const LocalClock& clock,
                        const Days& days) {
  auto b = buckets(p.store(), scope, filter, clock, days);
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : std::vector<Bucket>{};
}

Groups column_groups(ListProfile& p, const orvel_store::projection::ListScope& scope) {
  orvel_api::list::ViewQuery q;
  q.preset = orvel_core::views::PresetId::Column;
  auto g = groups(p.store(), q, scope);
  EXPECT_TRUE(g) << g.error().message();
  return g ? *g : Groups{};
}

TEST(TallyDay, FollowsTheTallyDaysElseTheClocksOffset) {
  struct Case {
    const char* name;
    Days days;
    std::int32_t offset_s;
    std::int64_t instant;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"UTC, no tallies", {}, 0, kDec6 + 5 * kHour, kDec6},
      {"two hours east, no tallies", {}, 7200, kDec6 - kHour / 2, kDec6 - 2 * kHour},
      {"five hours west, no tallies", {}, -18000, kDec6 + 3 * kHour, kDec6 - kDayMs + 5 * kHour},
      {"the tallies' alignment wins over the clock's",
       {{kDec6 - 2 * kDayMs - 2 * kHour, {1, 0}}}, 0, kDec6 + 5 * kHour, kDec6 - 2 * kHour},
      {"tally days before 1970", {{-23 * kHour, {1, 0}}}, 0, 0, -23 * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tally_day(c.days, c.offset_s, c.instant), c.want);
  }
}

// With the clock in the tallies' zone each tally day is one bucket and the
// store is not asked; equal labels merge, an empty day keeps its bucket.
TEST(ListBuckets, SameZoneOneBucketPerDayMergedByLabel) {
  ListProfile p;
  auto scope = p.scope();
  const LocalClock clock = LocalClock::fixed(orvel_store::testing::kNow, 0);
  const std::int64_t nov1 = kDec6 - 35 * kDayMs;
  struct Case {
    const char* name;
    Days days;
    std::vector<Bucket> want;
  };
  const std::vector<Case> cases = {
      {"no days", {}, {}},
      {"a week and the month before",
       {{kDec6, {3, 1}},
        {kDec6 - kDayMs, {2, 0}},
        {kDec6 - 3 * kDayMs, {1, 0}},
        {kDec6 - 4 * kDayMs, {4, 4}},
        {kDec6 - 5 * kDayMs, {0, 0}},
        {kDec6 - 16 * kDayMs, {5, 0}},
        {kDec6 - 33 * kDayMs, {1, 0}}},
       {{"Today", kDec6, kDec6 + kDayMs, 3},
        {"Yesterday", kDec6 - kDayMs, kDec6, 2},
        {"Earlier this week", kDec6 - 5 * kDayMs, kDec6 - 2 * kDayMs, 5},
        {"November", kDec6 - 33 * kDayMs, kDec6 - 15 * kDayMs, 6}}},
      {"an empty day alone", {{kDec6 - 5 * kDayMs, {0, 0}}},
       {{"Earlier this week", kDec6 - 5 * kDayMs, kDec6 - 4 * kDayMs, 0}}},
      {"a later month of last year", {{nov1 - 365 * kDayMs, {2, 0}}},
       {{"November 2024", nov1 - 365 * kDayMs, nov1 - 364 * kDayMs, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bucket> got;
    auto seen = orvel_store::testing::statements_of(
        p.store(), [&] { got = cut(p, scope, std::nullopt, clock, c.days); });
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(seen.empty()) << seen.front();
  }
}

// Tallies counted at UTC, a clock two hours east: the last two hours of a
// tally day belong to the next local day and are counted through the store.
TEST(ListBuckets, ZoneAheadOfTheTalliesMovesLateConversations) {
  ListProfile p;
  p.add("late", kDec6 - kHour / 2, "Receipts", "Shop");  // 01:30 local on the 6th
  p.add("noon", kDec6 - 14 * kHour, "People", "Ann");     // 12:00 local on the 5th
  p.add("early", kDec6 + kHour, "People", "Bob");         // 03:00 local on the 6th
  p.publish();
  auto scope = p.scope();
  const Groups g = column_groups(p, scope);
  const LocalClock clock = LocalClock::fixed(orvel_store::testing::kNow, 7200);
  const std::int64_t local6 = kDec6 - 2 * kHour;  // the local midnight of the 6th

  EXPECT_EQ(cut(p, scope, std::nullopt, clock, g.days),
            (std::vector<Bucket>{{"Today", local6, local6 + kDayMs, 2},
                                 {"Yesterday", local6 - kDayMs, local6, 1}}));
  // Only the receipts: the day's whole count moves, so its own bucket goes.
  const Group& receipts = g.groups[1];
  ASSERT_EQ(receipts.spec->id.view(), "receipts");
  EXPECT_EQ(cut(p, scope, filter(receipts.facets, g.facets), clock, receipts.days),
            (std::vector<Bucket>{{"Today", local6, kDec6, 1}}));
  // The attention section keeps both of its days.
  const Group& attention = g.groups[0];
  EXPECT_EQ(cut(p, scope, filter(attention.facets, g.facets), clock, attention.days),
            (std::vector<Bucket>{{"Today", local6, local6 + kDayMs, 1},
                                 {"Yesterday", local6 - kDayMs, local6, 1}}));
}

// Tallies made at +01:00 in Berlin's winter; the clock reads after the change
// to summer time, so the tally days now begin an hour after local midnight.
TEST(ListBuckets, DaylightSavingChangeSinceTheTallies) {
  auto berlin = orvel_core::time::PlatformZone::locate("Europe/Berlin");
  ASSERT_TRUE(berlin);
  const auto saved = orvel_core::time::ZONE.get();
  orvel_core::time::ZONE.set(*berlin);
  {
    ListProfile p;
    ASSERT_TRUE(p.store().enable_projection(3600));
    const std::int64_t mar30 = kMar29 + kDayMs, mar31 = mar30 + kDayMs;
    p.add("x", mar31 + 8 * kHour, "People", "Ann");            // 10:00 CEST on the 31st
    p.add("y", mar30 + 22 * kHour + kHour / 2, "People", "Bob");  // 00:30 CEST on the 31st
    p.add("z", mar30 + 12 * kHour, "People", "Cat");           // 14:00 CEST on the 30th
    p.publish();
    auto scope = p.scope();
    const Groups g = column_groups(p, scope);
    ASSERT_EQ(g.days, (Days{{mar30 - kHour, {2, 0}}, {mar31 - kHour, {1, 0}}}));
    const LocalClock clock = LocalClock::system(mar31 + 10 * kHour);
    const std::int64_t local30 = mar30 - kHour;      // CET midnight
    const std::int64_t local31 = mar31 - 2 * kHour;  // CEST midnight; the 30th had 23 hours
    EXPECT_EQ(cut(p, scope, std::nullopt, clock, g.days),
              (std::vector<Bucket>{{"Today", local31, local31 + kDayMs, 2},
                                   {"Yesterday", local30, local31, 1}}));
  }
  orvel_core::time::ZONE.set(saved);
}

}  // namespace buckets_test
}  // namespace orvel_engine::list
