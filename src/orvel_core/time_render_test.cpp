#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvel_core/json/json.hpp"
#include "orvel_core/time.hpp"
#include "orvel_core/time_testing.hpp"

namespace orvel_core::time {
namespace {

using testing::ScopedFormats;
using testing::ScopedHour12;
using testing::ScopedNoZoneOverride;
using testing::ScopedTz;
using testing::utc_ms;

// Wednesday 2024-03-13 10:00 UTC.
const int64_t kNow = utc_ms(2024, 3, 13, 10, 0);

TEST(RenderCivil, Patterns) {
  struct Case {
    const char* pattern;
    Civil civil;
    const char* want;
  };
  // year, month, day, weekday (0 = Monday), hour, minute
  const Civil tue_1705{2023, 11, 14, 1, 17, 5};
  const std::vector<Case> cases = {
      {"", tue_1705, ""},
      {"d MMM y", tue_1705, "14 Nov 2023"},
      {"EEE d MMM y, h:mm a", tue_1705, "Tue 14 Nov 2023, 5:05 PM"},
      {"EEEE d MMMM", tue_1705, "Tuesday 14 November"},
      {"yy", {2005, 1, 1, 5, 0, 0}, "05"},
      {"yy", {-5, 1, 1, 5, 0, 0}, "95"},
      {"y", {-5, 1, 1, 5, 0, 0}, "-5"},
      {"yyyy", {5, 1, 1, 5, 0, 0}, "5"},
      {"YY/uuu", {1999, 1, 1, 4, 0, 0}, "99/1999"},
      {"M MM MMM MMMM", {2024, 3, 1, 4, 0, 0}, "3 03 Mar March"},
      {"L LL LLL LLLL", {2024, 9, 1, 6, 0, 0}, "9 09 Sep September"},
      {"MMM", {2024, 5, 1, 2, 0, 0}, "May"},
      {"MMMMM", {2024, 5, 1, 2, 0, 0}, "May"},
      {"E EE EEE", {2024, 3, 14, 3, 0, 0}, "Thu Thu Thu"},
      {"EEEE c eeee", {2024, 3, 14, 3, 0, 0}, "Thursday Thu Thursday"},
      {"G", tue_1705, "AD"},
      {"a b B", {2024, 1, 1, 0, 11, 59}, "AM AM AM"},
      {"aa", {2024, 1, 1, 0, 12, 0}, "PM"},
      {"d dd ddd", {2024, 1, 4, 3, 0, 0}, "4 04 4"},
      {"H HH HHH", {2024, 1, 4, 3, 7, 0}, "7 07 7"},
      {"K KK", {2024, 1, 4, 3, 12, 0}, "0 00"},
      {"K", {2024, 1, 4, 3, 23, 0}, "11"},
      {"h hh", {2024, 1, 4, 3, 0, 0}, "12 12"},
      {"h hh", {2024, 1, 4, 3, 12, 0}, "12 12"},
      {"h hh", {2024, 1, 4, 3, 13, 0}, "1 01"},
      {"hhh", {2024, 1, 4, 3, 9, 0}, "9"},
      {"k", {2024, 1, 4, 3, 0, 0}, "24"},
      {"kk", {2024, 1, 4, 3, 1, 0}, "1"},
      {"m mm mmm", {2024, 1, 4, 3, 0, 5}, "5 05 5"},
      {"s ss sss", tue_1705, "0 00 0"},
      {"h:mm a", {2024, 1, 1, 0, 0, 5}, "12:05 AM"},
      {"h:mm a", {2024, 1, 1, 0, 12, 0}, "12:00 PM"},
      {"d 'o''clock'", tue_1705, "14 o'clock"},
      {"''", tue_1705, "'"},
      {"HH''mm", tue_1705, "17'05"},
      {"'at' HH", tue_1705, "at 17"},
      {"'HH mm'", tue_1705, "HH mm"},
      {"'it''s' h", tue_1705, "it's 5"},
      {"HH 'open", tue_1705, "17 open"},
      {"HH'", tue_1705, "17"},
      {"zzz HH:mm", tue_1705, "17:05"},
      {"HH:mm Q", tue_1705, "17:05"},
      {"  d MMM\t", tue_1705, "14 Nov"},
      {"\u00a0d\u3000", tue_1705, "14"},
      {"' 'd' '", tue_1705, "14"},
      {"d.M.yy", tue_1705, "14.11.23"},
      {"HH時mm分", tue_1705, "17時05分"},
      {"d/MM/yyyy", tue_1705, "14/11/2023"},
      // A breakdown from elsewhere may hold values no clock gives; they name nothing.
      {"MMM|MMMM|M", {2024, 13, 1, 0, 0, 0}, "||13"},
      {"EEE|EEEE", {2024, 1, 1, 9, 0, 0}, "|"},
  };
  const LocalClock clock = LocalClock::fixed(kNow, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(clock.render_civil(c.pattern, c.civil), c.want);
  }
}

TEST(Rendering, OperationsOnAFixedClock) {
  ScopedFormats defaults(std::nullopt);
  const LocalClock h24 = LocalClock::fixed(kNow, 0, false);
  const LocalClock h12 = LocalClock::fixed(kNow, 0, true);
  struct Case {
    const char* name;
    std::string got, want;
  };
  const int64_t mon_1705 = utc_ms(2024, 3, 11, 17, 5);
  const int64_t last_year = utc_ms(2023, 11, 14, 17, 5);
  const std::vector<Case> cases = {
      {"time 24", h24.time(utc_ms(2024, 3, 13, 0, 5)), "00:05"},
      {"time 12 after midnight", h12.time(utc_ms(2024, 3, 13, 0, 5)), "12:05 AM"},
      {"time 12 at noon", h12.time(utc_ms(2024, 3, 13, 12, 0)), "12:00 PM"},
      {"time 12 afternoon", h12.time(utc_ms(2024, 3, 13, 17, 5)), "5:05 PM"},
      {"day_month", h24.day_month(last_year), "14 Nov"},
      {"long_date", h24.long_date(last_year), "14 November 2023"},
      {"full_date this year", h24.full_date(mon_1705), "Mon 11 Mar, 17:05"},
      {"full_date other year", h24.full_date(last_year), "Tue 14 Nov 2023, 17:05"},
      {"full_date 12-hour", h12.full_date(mon_1705), "Mon 11 Mar, 5:05 PM"},
      {"full_date 12-hour other year", h12.full_date(last_year), "Tue 14 Nov 2023, 5:05 PM"},
      {"full_date next year", h24.full_date(utc_ms(2025, 1, 5, 9, 0)), "Sun 5 Jan 2025, 09:00"},
      {"print_date", h24.print_date(last_year), "Tuesday 14 November 2023 at 17:05"},
      {"print_date 12-hour", h12.print_date(last_year), "Tuesday 14 November 2023 at 5:05 PM"},
      {"month_heading this year", h24.month_heading(utc_ms(2024, 2, 20)), "February"},
      {"month_heading later this year", h24.month_heading(utc_ms(2024, 12, 31, 23, 59)), "December"},
      {"month_heading last year", h24.month_heading(utc_ms(2023, 12, 1)), "December 2023"},
      {"month_heading next year", h24.month_heading(utc_ms(2025, 1, 5)), "January 2025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Rendering, LocalDatesFollowTheClocksOffset) {
  ScopedFormats defaults(std::nullopt);
  // 20:00 UTC is 01:30 the next day at +5:30 and 15:00 at -5.
  const int64_t ms = utc_ms(2024, 3, 13, 20, 0);
  const LocalClock east = LocalClock::fixed(kNow, 19'800);
  const LocalClock west = LocalClock::fixed(kNow, -18'000);
  EXPECT_EQ(east.day_month(ms), "14 Mar");
  EXPECT_EQ(east.time(ms), "01:30");
  EXPECT_EQ(east.full_date(ms), "Thu 14 Mar, 01:30");
  EXPECT_EQ(west.day_month(ms), "13 Mar");
  EXPECT_EQ(west.time(ms), "15:00");

  // The year shown is decided by both local years: New Year's Eve 23:00 UTC
  // is already the new year at +2.
  const int64_t eve = utc_ms(2023, 12, 31, 23, 0);
  const int64_t new_year = utc_ms(2024, 1, 1, 2, 0);
  EXPECT_EQ(LocalClock::fixed(eve, 0).full_date(new_year), "Mon 1 Jan 2024, 02:00");
  EXPECT_EQ(LocalClock::fixed(eve, 7'200).full_date(new_year), "Mon 1 Jan, 04:00");
  EXPECT_EQ(LocalClock::fixed(eve, 0).month_heading(new_year), "January 2024");
  EXPECT_EQ(LocalClock::fixed(eve, 7'200).month_heading(new_year), "January");
}

TEST(Rendering, TheTwelveHourChoice) {
  ScopedFormats defaults(std::nullopt);
  const int64_t ms = utc_ms(2024, 3, 13, 17, 5);
  struct Case {
    const char* name;
    bool process_hour12;
    LocalClock clock;
    const char* want;
  };
  const std::vector<Case> cases = {
      // A System clock follows the process-wide value at rendering time, whatever it carries.
      {"system, process 12-hour", true, LocalClock{kNow, 0, Zone::System{}, false}, "5:05 PM"},
      {"system, process 24-hour", false, LocalClock{kNow, 0, Zone::System{}, true}, "17:05"},
      // A fixed clock carries its own choice.
      {"fixed 24-hour, process 12-hour", true, LocalClock::fixed(kNow, 0, false), "17:05"},
      {"fixed 12-hour, process 24-hour", false, LocalClock::fixed(kNow, 0, true), "5:05 PM"},
  };
  ScopedTz tz("UTC");
  ScopedNoZoneOverride no_override;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHour12 hour12(c.process_hour12);
    EXPECT_EQ(c.clock.time(ms), c.want);
    EXPECT_EQ(c.clock.print_date(ms), std::string("Wednesday 13 March 2024 at ") + c.want);
  }
}

TEST(Rendering, SystemZonesUseTheirRules) {
  ScopedFormats defaults(std::nullopt);
  ScopedHour12 hour12(false);
  ScopedTz tz("America/New_York");
  ScopedNoZoneOverride no_override;
  const LocalClock clock = LocalClock::system(utc_ms(2024, 3, 13, 14, 0));  // 10:00 EDT
  struct Case {
    const char* name;
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {"before the spring jump", clock.time(utc_ms(2024, 3, 10, 6, 59)), "01:59"},
      {"after the spring jump", clock.time(utc_ms(2024, 3, 10, 7, 0)), "03:00"},
      {"evening is still the day before", clock.day_month(utc_ms(2024, 3, 14, 3, 0)), "13 Mar"},
      {"standard time in winter", clock.full_date(utc_ms(2024, 1, 15, 17, 5)),
       "Mon 15 Jan, 12:05"},
      {"New Year's Eve locally", clock.month_heading(utc_ms(2024, 1, 1, 3, 0)), "December 2023"},
      {"long date", clock.long_date(utc_ms(2024, 11, 3, 5, 30)), "3 November 2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Formats, DefaultsAndTheProcessWideValue) {
  ScopedFormats none(std::nullopt);
  const Formats d = formats();
  EXPECT_EQ(d, Formats{});
  EXPECT_EQ(d.time_24, "HH:mm");
  EXPECT_EQ(d.time_12, "h:mm a");
  EXPECT_EQ(d.day_month, "d MMM");
  EXPECT_EQ(d.day_month_year, "d MMM y");
  EXPECT_EQ(d.weekday_time_24, "EEE d MMM, HH:mm");
  EXPECT_EQ(d.weekday_time_12, "EEE d MMM, h:mm a");
  EXPECT_EQ(d.weekday_year_time_24, "EEE d MMM y, HH:mm");
  EXPECT_EQ(d.weekday_year_time_12, "EEE d MMM y, h:mm a");
  EXPECT_EQ(d.long_date, "d MMMM y");
  EXPECT_EQ(d.weekday_long, "EEEE d MMMM");
  EXPECT_EQ(d.weekday_long_year, "EEEE d MMMM y");
  EXPECT_EQ(d.month_year, "MMMM y");
  EXPECT_EQ(d.week_start, 0u);

  const LocalClock clock = LocalClock::fixed(kNow, 0);
  const int64_t ms = utc_ms(2023, 11, 14, 17, 5);
  {
    Formats us;
    us.time_24 = "HH.mm";
    us.day_month = "MMM d";
    us.long_date = "MMMM d, y";
    us.month_year = "MMM ''yy";
    us.weekday_year_time_24 = "EEEE, MMM d, y 'at' HH:mm";
    ScopedFormats set(us);
    EXPECT_EQ(formats(), us);
    // Each rendering reads the value afresh.
    EXPECT_EQ(clock.time(ms), "17.05");
    EXPECT_EQ(clock.day_month(ms), "Nov 14");
    EXPECT_EQ(clock.long_date(ms), "November 14, 2023");
    EXPECT_EQ(clock.month_heading(ms), "Nov '23");
    EXPECT_EQ(clock.full_date(ms), "Tuesday, Nov 14, 2023 at 17:05");
    EXPECT_EQ(clock.print_date(ms), "Tuesday 14 November 2023 at 17.05");
  }
  EXPECT_EQ(clock.long_date(ms), "14 November 2023");
  EXPECT_EQ(clock.month_heading(ms), "November 2023");
}

TEST(Formats, JsonForms) {
  namespace json = orvel_core::json;
  const Formats d;
  const std::string text =
      R"({"time_24":"HH:mm","time_12":"h:mm a","day_month":"d MMM","day_month_year":"d MMM y",)"
      R"("weekday_time_24":"EEE d MMM, HH:mm","weekday_time_12":"EEE d MMM, h:mm a",)"
      R"("weekday_year_time_24":"EEE d MMM y, HH:mm","weekday_year_time_12":"EEE d MMM y, h:mm a",)"
      R"("long_date":"d MMMM y","weekday_long":"EEEE d MMMM","weekday_long_year":"EEEE d MMMM y",)"
      R"("month_year":"MMMM y","week_start":0})";
  EXPECT_EQ(json::to_text(d), text);
  // The value tree holds the members by name.
  EXPECT_EQ(json::to_text(json::to_value(d)),
            R"({"day_month":"d MMM","day_month_year":"d MMM y","long_date":"d MMMM y",)"
            R"("month_year":"MMMM y","time_12":"h:mm a","time_24":"HH:mm","week_start":0,)"
            R"("weekday_long":"EEEE d MMMM","weekday_long_year":"EEEE d MMMM y",)"
            R"("weekday_time_12":"EEE d MMM, h:mm a","weekday_time_24":"EEE d MMM, HH:mm",)"
            R"("weekday_year_time_12":"EEE d MMM y, h:mm a","weekday_year_time_24":"EEE d MMM y, HH:mm"})");
  EXPECT_EQ(json::debug_text(d).substr(0, 48), R"(Formats { time_24: "HH:mm", time_12: "h:mm a", d)");

  Formats custom;
  custom.day_month = "MMM d";
  custom.week_start = 6;
  for (const Formats& f : {d, custom}) {
    EXPECT_EQ(*json::from_text<Formats>(json::to_text(f)), f);
    EXPECT_EQ(*json::from_value<Formats>(json::to_value(f)), f);
  }

  std::string without_week_start = text;
  without_week_start.erase(without_week_start.find(R"(,"week_start":0)"), 15);
  auto missing = json::from_text<Formats>(without_week_start);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().substr(0, 27), "missing field `week_start` ");
  auto wrong = json::from_text<Formats>(std::string(text).replace(text.find("0}"), 1, "-1"));
  EXPECT_FALSE(wrong);
}

TEST(Formats, ReadersSeeWholeValuesWhileTheyChange) {
  Formats a;
  Formats b;
  b.long_date = "y-MM-dd";
  ScopedFormats start(a);
  const LocalClock clock = LocalClock::fixed(kNow, 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) FORMATS.set(i % 2 == 0 ? b : a);
    done = true;
  });
  int seen = 0;
  while (!done || seen < 100) {
    const std::string text = clock.long_date(kNow);
    ASSERT_TRUE(text == "13 March 2024" || text == "2024-03-13") << text;
    ++seen;
  }
  writer.join();
}

}  // namespace
}  // namespace orvel_core::time
