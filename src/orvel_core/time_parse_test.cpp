#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_core/time_testing.hpp"

namespace orvel_core::time {
namespace {

using testing::ScopedFormats;
using testing::ScopedNoZoneOverride;
using testing::ScopedTz;
using testing::utc_ms;

constexpr std::nullopt_t kNone = std::nullopt;

struct Case {
  std::string text;
  std::optional<int64_t> want;
};

void check(const LocalClock& clock, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(clock.parse_when(c.text), c.want);
  }
}

// Wednesday 2024-03-13 10:00 UTC.
const int64_t kNow = utc_ms(2024, 3, 13, 10, 0);

TEST(ParseWhen, Durations) {
  ScopedFormats defaults(std::nullopt);
  const LocalClock clock = LocalClock::fixed(kNow, 0);
  check(clock, {
                   {"in 2 hours", utc_ms(2024, 3, 13, 12, 0)},
                   {"half an hour", utc_ms(2024, 3, 13, 10, 30)},
                   {"half hour", utc_ms(2024, 3, 13, 10, 30)},
                   {"90 min", utc_ms(2024, 3, 13, 11, 30)},
                   {"later", utc_ms(2024, 3, 13, 13, 0)},
                   {"2h", utc_ms(2024, 3, 13, 12, 0)},
                   {"30min", utc_ms(2024, 3, 13, 10, 30)},
                   {"45 mins", utc_ms(2024, 3, 13, 10, 45)},
                   {"an hour", utc_ms(2024, 3, 13, 11, 0)},
                   {"a minute", utc_ms(2024, 3, 13, 10, 1)},  // an offset of exactly one minute
                   {"two hrs", utc_ms(2024, 3, 13, 12, 0)},
                   {"1h 30m", utc_ms(2024, 3, 13, 11, 30)},
                   {"in 2 hours and 30 minutes", utc_ms(2024, 3, 13, 12, 30)},
                   {"later, 1 hr", utc_ms(2024, 3, 13, 14, 0)},
                   {"today in 2 hours", utc_ms(2024, 3, 13, 12, 0)},
                   {"10000 minutes", kNow + 10'000 * int64_t{60'000}},
                   {"in 2 days", utc_ms(2024, 3, 15, 8, 0)},
                   {"one day", utc_ms(2024, 3, 14, 8, 0)},
                   {"3d 5pm", utc_ms(2024, 3, 16, 17, 0)},
                   {"a week", utc_ms(2024, 3, 20, 8, 0)},
                   {"3wks", utc_ms(2024, 4, 3, 8, 0)},
                   {"three weeks", utc_ms(2024, 4, 3, 8, 0)},
                   {"in 1 month", utc_ms(2024, 4, 13, 8, 0)},
                   {"in 13 months", utc_ms(2025, 4, 13, 8, 0)},
                   {"2mo", utc_ms(2024, 5, 13, 8, 0)},
                   {"in 10 years", utc_ms(2034, 3, 13, 8, 0)},
                   {"in 2 days 9am", utc_ms(2024, 3, 15, 9, 0)},
                   {"in a week 3", utc_ms(2024, 3, 20, 15, 0)},
                   {"2 days 3 days", utc_ms(2024, 3, 16, 8, 0)},  // a later date replaces
                   // Refused.
                   {"in 30 seconds", kNone},
                   {"half a minute", kNone},
                   {"half a day", kNone},
                   {"half an", kNone},
                   {"half", kNone},
                   {"an", kNone},
                   {"0 hours", kNone},
                   {"0h", kNone},
                   {"10001 minutes", kNone},
                   {"in 11 years", kNone},
                   {"in 2 days 3 hours", kNone},
                   {"tomorrow in 2 hours", kNone},
                   {"in 2 hours at 5pm", kNone},
                   {"in 2 hours march", kNone},
                   {"in 2 hours 5", kNone},
                   {"2 lightyears", kNone},
                   {"next month", kNone},
               });
}

TEST(ParseWhen, DaysAndTimes) {
  ScopedFormats defaults(std::nullopt);
  const LocalClock clock = LocalClock::fixed(kNow, 0);
  check(clock, {
                   {"tomorrow", utc_ms(2024, 3, 14, 8, 0)},
                   {"tmr", utc_ms(2024, 3, 14, 8, 0)},
                   {"tmrw 7", utc_ms(2024, 3, 14, 7, 0)},
                   {"tomorrow 5", utc_ms(2024, 3, 14, 17, 0)},
                   {"tomorrow 6", utc_ms(2024, 3, 14, 18, 0)},
                   {"tomorrow 9", utc_ms(2024, 3, 14, 9, 0)},
                   {"tomorrow 23", utc_ms(2024, 3, 14, 23, 0)},
                   {"tomorrow at 5:30pm", utc_ms(2024, 3, 14, 17, 30)},
                   {"tomorrow morning", utc_ms(2024, 3, 14, 8, 0)},
                   {"tomorrow afternoon", utc_ms(2024, 3, 14, 13, 0)},
                   {"tomorrow evening 7pm", utc_ms(2024, 3, 14, 19, 0)},
                   {"7pm evening", utc_ms(2024, 3, 13, 19, 0)},
                   {"evening", utc_ms(2024, 3, 13, 18, 0)},
                   {"morning", utc_ms(2024, 3, 14, 8, 0)},
                   {"noon", utc_ms(2024, 3, 13, 12, 0)},
                   {"midday tomorrow", utc_ms(2024, 3, 14, 12, 0)},
                   {"5pm noon", utc_ms(2024, 3, 13, 12, 0)},
                   {"midnight", utc_ms(2024, 3, 14, 0, 0)},
                   {"tonight", utc_ms(2024, 3, 13, 18, 0)},
                   {"9pm tonight", utc_ms(2024, 3, 13, 21, 0)},
                   {"tonight 9pm", utc_ms(2024, 3, 13, 21, 0)},
                   {"9am", utc_ms(2024, 3, 14, 9, 0)},
                   {"5 pm", utc_ms(2024, 3, 13, 17, 0)},
                   {"5 p.m.", utc_ms(2024, 3, 13, 17, 0)},
                   {"5:30 a.m. tomorrow", utc_ms(2024, 3, 14, 5, 30)},
                   {"11.45am", utc_ms(2024, 3, 13, 11, 45)},
                   {"12pm", utc_ms(2024, 3, 13, 12, 0)},
                   {"12am", utc_ms(2024, 3, 14, 0, 0)},
                   {"12:30am", utc_ms(2024, 3, 14, 0, 30)},
                   {"17:30", utc_ms(2024, 3, 13, 17, 30)},
                   {"23.59", utc_ms(2024, 3, 13, 23, 59)},
                   {"9.15", utc_ms(2024, 3, 14, 9, 15)},
                   {"0:30", utc_ms(2024, 3, 14, 0, 30)},
                   {"17:5", utc_ms(2024, 3, 13, 17, 5)},
                   {"10:00", utc_ms(2024, 3, 14, 10, 0)},
                   {"10:01", utc_ms(2024, 3, 14, 10, 1)},  // not more than a minute ahead
                   {"10:02", utc_ms(2024, 3, 13, 10, 2)},
                   {"now", utc_ms(2024, 3, 14, 8, 0)},
                   {"at", utc_ms(2024, 3, 14, 8, 0)},
                   // Refused.
                   {"tomorrow 5 6", kNone},
                   {"tomorrow 24", kNone},
                   {"tonight 9", kNone},
                   {"today", kNone},
                   {"today 9am", kNone},
                   {"yesterday", kNone},
                   {"13pm", kNone},
                   {"0am", kNone},
                   {"5:pm", kNone},
                   {"5:70pm", kNone},
                   {"9:60", kNone},
                   {"24:00", kNone},
                   {"17:30:00", kNone},
                   {":30", kNone},
                   {"5", kNone},
                   {"5  pm", kNone},
                   {"a", kNone},
               });
}

TEST(ParseWhen, WeekdaysAndWeeks) {
  ScopedFormats defaults(std::nullopt);
  check(LocalClock::fixed(kNow, 0), {
                                        {"friday", utc_ms(2024, 3, 15, 8, 0)},
                                        {"wed", utc_ms(2024, 3, 20, 8, 0)},
                                        {"wednesday 9am", utc_ms(2024, 3, 20, 9, 0)},
                                        {"thurs", utc_ms(2024, 3, 14, 8, 0)},
                                        {"thursday 3pm", utc_ms(2024, 3, 14, 15, 0)},
                                        {"tues", utc_ms(2024, 3, 19, 8, 0)},
                                        {"sat", utc_ms(2024, 3, 16, 8, 0)},
                                        {"sun 5", utc_ms(2024, 3, 17, 17, 0)},
                                        {"mon", utc_ms(2024, 3, 18, 8, 0)},
                                        {"next week", utc_ms(2024, 3, 18, 8, 0)},
                                        {"this weekend", utc_ms(2024, 3, 16, 8, 0)},
                                        {"weekend 10am", utc_ms(2024, 3, 16, 10, 0)},
                                        {"mo", kNone},
                                        {"fr", kNone},
                                        {"fridays", kNone},
                                        {"weeks", kNone},
                                    });
  // On a Saturday the coming weekend is a week away; on a Sunday it is six days.
  check(LocalClock::fixed(utc_ms(2024, 3, 16, 10, 0), 0),
        {
            {"weekend", utc_ms(2024, 3, 23, 8, 0)},
            {"saturday", utc_ms(2024, 3, 23, 8, 0)},
            {"sunday", utc_ms(2024, 3, 17, 8, 0)},
            {"next week", utc_ms(2024, 3, 18, 8, 0)},
        });
  check(LocalClock::fixed(utc_ms(2024, 3, 17, 10, 0), 0),
        {
            {"weekend", utc_ms(2024, 3, 23, 8, 0)},
            {"week", utc_ms(2024, 3, 18, 8, 0)},
            {"monday", utc_ms(2024, 3, 18, 8, 0)},
        });
}

TEST(ParseWhen, Dates) {
  ScopedFormats defaults(std::nullopt);
  check(LocalClock::fixed(kNow, 0),
        {
            {"march 5th", utc_ms(2025, 3, 5, 8, 0)},
            {"march 14", utc_ms(2024, 3, 14, 8, 0)},
            {"5 april 3pm", utc_ms(2024, 4, 5, 15, 0)},
            {"april 5 3", utc_ms(2024, 4, 5, 15, 0)},
            {"april 5th at 3pm", utc_ms(2024, 4, 5, 15, 0)},
            {"+5 april", utc_ms(2024, 4, 5, 8, 0)},
            {"dec 25", utc_ms(2024, 12, 25, 8, 0)},
            {"sept 1 17:30", utc_ms(2024, 9, 1, 17, 30)},
            {"1st june, 2026", utc_ms(2026, 6, 1, 8, 0)},
            {"march 5 2025", utc_ms(2025, 3, 5, 8, 0)},
            {"april 31", utc_ms(2024, 5, 1, 8, 0)},
            {"feb 30", utc_ms(2025, 3, 2, 8, 0)},  // rolled to next year, then runs over
            {"june april 3", utc_ms(2024, 4, 3, 8, 0)},  // a later month replaces
            {"3/4", utc_ms(2024, 4, 3, 8, 0)},
            {"3/4/25", utc_ms(2025, 4, 3, 8, 0)},
            {"3/4/2025", utc_ms(2025, 4, 3, 8, 0)},
            {"3/4 17:30", utc_ms(2024, 4, 3, 17, 30)},
            {"14/3", utc_ms(2024, 3, 14, 8, 0)},
            {"/3/x/4/", utc_ms(2024, 4, 3, 8, 0)},
            {"2025-03-04", utc_ms(2025, 3, 4, 8, 0)},
            {"2025-03-04 17:30", utc_ms(2025, 3, 4, 17, 30)},
            {"2025-03-xx 5", utc_ms(2025, 3, 5, 8, 0)},  // the unread day comes from the number
            // Refused.
            {"march", kNone},
            {"march 2025", kNone},
            {"march 13", kNone},  // today at 08:00 has passed and is not moved
            {"march 32", kNone},
            {"13/3", kNone},
            {"3/13", kNone},
            {"3/", kNone},
            {"3/x", kNone},
            {"5th", kNone},
            {"2026", kNone},
            {"999", kNone},
            {"0", kNone},
            {"the 5th of april", kNone},
            {"2024-03-01", kNone},
            {"2024-02-30", kNone},
            {"2025-03-0x", kNone},
            {"2025-3-4", kNone},
            {"4294967296", kNone},
        });
  // Close to the year's end a month and day roll into the next year.
  const LocalClock eve = LocalClock::fixed(utc_ms(2024, 12, 31, 10, 0), 0);
  check(eve, {
                 {"jan 1", utc_ms(2025, 1, 1, 8, 0)},
                 {"1/1", utc_ms(2025, 1, 1, 8, 0)},
                 {"dec 31 5pm", utc_ms(2024, 12, 31, 17, 0)},
                 {"in 1 month", utc_ms(2025, 1, 31, 8, 0)},
             });
}

TEST(ParseWhen, MonthsAndYearsAheadAreCapped) {
  ScopedFormats defaults(std::nullopt);
  check(LocalClock::fixed(utc_ms(2024, 1, 31, 10, 0), 0),
        {
            {"in 1 year", utc_ms(2025, 1, 28, 8, 0)},
            {"in 2 years", utc_ms(2026, 1, 28, 8, 0)},
            {"in 1 month", utc_ms(2024, 2, 29, 8, 0)},
            {"in 13 months", utc_ms(2025, 2, 28, 8, 0)},
            {"in 3 months", utc_ms(2024, 4, 30, 8, 0)},
        });
}

TEST(ParseWhen, SlashedDatesFollowTheDayMonthPattern) {
  struct Order {
    const char* day_month;
    std::optional<int64_t> three_four;
  };
  const std::vector<Order> orders = {
      {"d MMM", utc_ms(2024, 4, 3, 8, 0)},
      {"MMM d", utc_ms(2025, 3, 4, 8, 0)},  // March 4 has passed
      {"  M/d", utc_ms(2025, 3, 4, 8, 0)},
      {"dd/MM", utc_ms(2024, 4, 3, 8, 0)},
      {"'M'd", utc_ms(2024, 4, 3, 8, 0)},
  };
  const LocalClock clock = LocalClock::fixed(kNow, 0);
  for (const auto& o : orders) {
    SCOPED_TRACE(o.day_month);
    Formats f;
    f.day_month = o.day_month;
    ScopedFormats set(f);
    EXPECT_EQ(clock.parse_when("3/4"), o.three_four);
  }
  Formats us;
  us.day_month = "MMM d";
  ScopedFormats set(us);
  check(clock, {
                   {"3/14", utc_ms(2024, 3, 14, 8, 0)},
                   {"12/25/24", utc_ms(2024, 12, 25, 8, 0)},
                   {"14/3", kNone},
               });
}

TEST(ParseWhen, TextIsTrimmedLowerCasedAndSplit) {
  ScopedFormats defaults(std::nullopt);
  check(LocalClock::fixed(kNow, 0),
        {
            {"", kNone},
            {"   ", kNone},
            {"\u00a0\u3000", kNone},
            {"  Tomorrow 9AM\t", utc_ms(2024, 3, 14, 9, 0)},
            {"TOMORROW", utc_ms(2024, 3, 14, 8, 0)},
            {"5 P.M.", utc_ms(2024, 3, 13, 17, 0)},
            {"tomorrow,9am", utc_ms(2024, 3, 14, 9, 0)},
            {"tomorrow, at 9am", utc_ms(2024, 3, 14, 9, 0)},
            {"tomorrow\u00a09am", utc_ms(2024, 3, 14, 9, 0)},
            {"tomorrow\u2003at\u30009am", utc_ms(2024, 3, 14, 9, 0)},
            {"\nIn 2 Hours\n", utc_ms(2024, 3, 13, 12, 0)},
            {"WEE\u212aEND", utc_ms(2024, 3, 16, 8, 0)},  // the Kelvin sign lower-cases to k
            {"March \u0130", kNone},
            {"t\u00f6morrow", kNone},
            {"tomorrow \xff", kNone},
        });
}

TEST(ParseWhen, ReadsInTheClocksZone) {
  ScopedFormats defaults(std::nullopt);
  // 10:00 UTC is 15:30 at +5:30.
  check(LocalClock::fixed(kNow, 19'800), {
                                             {"tomorrow 9am", utc_ms(2024, 3, 14, 3, 30)},
                                             {"17:00", utc_ms(2024, 3, 13, 11, 30)},
                                             {"15:00", utc_ms(2024, 3, 14, 9, 30)},
                                             {"in 2 hours", utc_ms(2024, 3, 13, 12, 0)},
                                         });

  ScopedNoZoneOverride no_override;
  ScopedTz tz("America/New_York");
  // Saturday 9 March 2024 10:00 EST; at 02:00 the next night clocks jump to 03:00.
  check(LocalClock::system(utc_ms(2024, 3, 9, 15, 0)),
        {
            {"tomorrow", utc_ms(2024, 3, 10, 12, 0)},
            {"tomorrow 1:30", utc_ms(2024, 3, 10, 6, 30)},
            {"tomorrow 2:30", utc_ms(2024, 3, 10, 7, 30)},  // skipped: shown as 03:30
            {"tomorrow 10am", utc_ms(2024, 3, 10, 14, 0)},
            {"in 24 hours", utc_ms(2024, 3, 10, 15, 0)},
            {"sunday 9pm", utc_ms(2024, 3, 11, 1, 0)},
        });
  // Saturday 2 November 2024 10:00 EDT; at 02:00 the next night clocks go back to 01:00.
  check(LocalClock::system(utc_ms(2024, 11, 2, 14, 0)),
        {
            {"tomorrow 1:30", utc_ms(2024, 11, 3, 5, 30)},  // the earlier of the two
            {"tomorrow 3am", utc_ms(2024, 11, 3, 8, 0)},
            {"next week", utc_ms(2024, 11, 4, 13, 0)},
            {"3/11", utc_ms(2024, 11, 3, 13, 0)},  // 08:00 EST, after the change
        });
}

TEST(ParseWhen, FarFromTheEpoch) {
  ScopedFormats defaults(std::nullopt);
  // A clock near the end of the range neither wraps nor gives a moment behind it.
  const LocalClock late = LocalClock::fixed(std::numeric_limits<int64_t>::max() - 1000, 0);
  for (const char* text : {"in 2 hours", "tomorrow", "9am", "march 5"}) {
    SCOPED_TRACE(text);
    const auto got = late.parse_when(text);
    if (got) {
      EXPECT_GT(*got, late.now_ms);
    }
  }
}

}  // namespace
}  // namespace orvel_core::time
