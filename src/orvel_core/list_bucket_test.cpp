#include "orvel_core/list_bucket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel_core/time_testing.hpp"

namespace orvel_core::list {
namespace {

using time::LocalClock;
using time::testing::ScopedFormats;
using time::testing::ScopedNoZoneOverride;
using time::testing::ScopedTz;
using time::testing::utc_ms;

time::Formats week_starting(uint32_t day) {
  time::Formats f;
  f.week_start = day;
  return f;
}

struct Case {
  const char* name;
  int64_t ms;
  const char* want;
};

void check(const LocalClock& clock, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bucket(clock, c.ms), c.want);
    EXPECT_EQ(date_heading(clock, c.ms), c.want);
  }
}

TEST(Bucket, HeadingsOnAFixedClock) {
  ScopedFormats defaults(std::nullopt);
  // Wednesday 2024-03-13 10:00 UTC.
  const LocalClock clock = LocalClock::fixed(utc_ms(2024, 3, 13, 10, 0), 0);
  check(clock, {
                   {"earlier today", utc_ms(2024, 3, 13, 8, 0), "Today"},
                   {"today's midnight", utc_ms(2024, 3, 13), "Today"},
                   {"later today", utc_ms(2024, 3, 13, 23, 59), "Today"},
                   {"yesterday evening", utc_ms(2024, 3, 12, 23, 0), "Yesterday"},
                   {"yesterday's midnight", utc_ms(2024, 3, 12), "Yesterday"},
                   {"Monday night", utc_ms(2024, 3, 11, 23, 59), "Earlier this week"},
                   {"Monday morning", utc_ms(2024, 3, 11, 9, 0), "Earlier this week"},
                   {"Monday's midnight", utc_ms(2024, 3, 11), "Earlier this week"},
                   {"Sunday", utc_ms(2024, 3, 10, 12, 0), "Earlier this month"},
                   {"the first", utc_ms(2024, 3, 1), "Earlier this month"},
                   {"end of February", utc_ms(2024, 2, 29, 23, 59), "February"},
                   {"February", utc_ms(2024, 2, 20), "February"},
                   {"January", utc_ms(2024, 1, 1), "January"},
                   {"last year", utc_ms(2023, 12, 1), "December 2023"},
                   {"long ago", utc_ms(1969, 7, 20, 20, 17), "July 1969"},
                   {"tomorrow", utc_ms(2024, 3, 14, 9, 0), "March"},
                   {"tomorrow's midnight", utc_ms(2024, 3, 14), "March"},
                   {"later this year", utc_ms(2024, 8, 1), "August"},
                   {"next year", utc_ms(2025, 1, 5), "January 2025"},
               });
}

TEST(Bucket, TheWeekStartsOnTheChosenDay) {
  const LocalClock clock = LocalClock::fixed(utc_ms(2024, 3, 13, 10, 0), 0);  // a Wednesday
  {
    ScopedFormats wednesday(week_starting(2));
    check(clock, {
                     {"the week began today", utc_ms(2024, 3, 11, 9, 0), "Earlier this month"},
                     {"yesterday comes first", utc_ms(2024, 3, 12, 9, 0), "Yesterday"},
                 });
  }
  {
    ScopedFormats sunday(week_starting(6));
    check(clock, {
                     {"Sunday begins the week", utc_ms(2024, 3, 10, 0, 0), "Earlier this week"},
                     {"Saturday is before it", utc_ms(2024, 3, 9, 23, 59), "Earlier this month"},
                 });
  }
  {
    ScopedFormats modulo(week_starting(9));  // 9 mod 7 is Wednesday
    check(clock, {{"taken modulo 7", utc_ms(2024, 3, 11, 9, 0), "Earlier this month"}});
  }
  {
    ScopedFormats thursday(week_starting(3));  // the week began last Thursday
    check(clock, {
                     {"Thursday the 7th", utc_ms(2024, 3, 7, 0, 0), "Earlier this week"},
                     {"Wednesday the 6th", utc_ms(2024, 3, 6, 23, 59), "Earlier this month"},
                 });
  }
}

TEST(Bucket, AWeekReachingIntoTheLastMonth) {
  ScopedFormats defaults(std::nullopt);
  // Wednesday 2024-05-01: the week began on Monday 29 April.
  const LocalClock clock = LocalClock::fixed(utc_ms(2024, 5, 1, 10, 0), 0);
  check(clock, {
                   {"yesterday, last month", utc_ms(2024, 4, 30, 12, 0), "Yesterday"},
                   {"Monday, last month", utc_ms(2024, 4, 29, 0, 0), "Earlier this week"},
                   {"Sunday", utc_ms(2024, 4, 28, 23, 59), "April"},
               });
}

TEST(Bucket, DaysAreLocalToTheClock) {
  ScopedFormats defaults(std::nullopt);
  // 10:00 UTC is 20:00 at +10; the local day began at 14:00 UTC the day before.
  const LocalClock east = LocalClock::fixed(utc_ms(2024, 3, 13, 10, 0), 36'000);
  check(east, {
                  {"local early morning", utc_ms(2024, 3, 12, 15, 0), "Today"},
                  {"local midnight", utc_ms(2024, 3, 12, 14, 0), "Today"},
                  {"local late evening", utc_ms(2024, 3, 12, 13, 59), "Yesterday"},
                  {"local tomorrow", utc_ms(2024, 3, 13, 14, 0), "March"},
              });
  // At -5 the first of the month begins at 05:00 UTC.
  const LocalClock west = LocalClock::fixed(utc_ms(2024, 3, 20, 12, 0), -18'000);
  check(west, {
                  {"first of the month locally", utc_ms(2024, 3, 1, 5, 0), "Earlier this month"},
                  {"still February locally", utc_ms(2024, 3, 1, 4, 59), "February"},
              });
}

TEST(Bucket, SystemZonesAcrossClockChanges) {
  ScopedFormats defaults(std::nullopt);
  ScopedNoZoneOverride no_override;
  {
    ScopedTz tz("Europe/London");
    // Monday 1 April 2024 10:00 BST; Sunday 31 March was 23 hours long.
    const LocalClock clock = LocalClock::system(utc_ms(2024, 4, 1, 9, 0));
    check(clock, {
                     {"today began at 00:00 BST", utc_ms(2024, 3, 31, 23, 0), "Today"},
                     {"the short Sunday's end", utc_ms(2024, 3, 31, 22, 59), "Yesterday"},
                     {"the short Sunday's start", utc_ms(2024, 3, 31, 0, 0), "Yesterday"},
                     {"Saturday: a new week and month began today", utc_ms(2024, 3, 30, 23, 59),
                      "March"},
                 });
  }
  {
    ScopedTz tz("America/New_York");
    // Monday 4 November 2024 10:00 EST; Sunday 3 November was 25 hours long.
    const LocalClock clock = LocalClock::system(utc_ms(2024, 11, 4, 15, 0));
    check(clock, {
                     {"today began at 00:00 EST", utc_ms(2024, 11, 4, 5, 0), "Today"},
                     {"the long Sunday's end", utc_ms(2024, 11, 4, 4, 59), "Yesterday"},
                     {"the long Sunday's start", utc_ms(2024, 11, 3, 4, 0), "Yesterday"},
                     {"Saturday night", utc_ms(2024, 11, 3, 3, 59), "Earlier this month"},
                     {"October locally", utc_ms(2024, 11, 1, 3, 59), "October"},
                 });
  }
}

}  // namespace
}  // namespace orvel_core::list
