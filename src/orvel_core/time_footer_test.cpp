// Zone offsets past the last transition a zone file lists (about 2037 in the
// system's files), where the file's footer rule takes over.

#include "orvel_core/time.hpp"
#include "orvel_core/time_testing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel_core::time {
namespace {

using testing::ScopedNoZoneOverride;
using testing::ScopedTz;
using testing::utc_ms;
using K = Resolution::Kind;

int64_t utc_s(int64_t year, uint32_t month, uint32_t day, uint32_t hour = 0, uint32_t minute = 0) {
  return utc_ms(year, month, day, hour, minute) / 1000;
}

TEST(ZoneFooter, OffsetsPastTheLastListedTransition) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t ms;
    int32_t offset_s;
  };
  const std::vector<Case> cases = {
      {"New York summer 2040", "America/New_York", utc_ms(2040, 7, 15, 12), -14'400},
      {"New York winter 2040", "America/New_York", utc_ms(2040, 1, 15, 12), -18'000},
      {"New York summer 2100", "America/New_York", utc_ms(2100, 7, 15, 12), -14'400},
      {"New York winter 2100", "America/New_York", utc_ms(2100, 12, 15, 12), -18'000},
      {"New York before the 2040 spring change", "America/New_York",
       utc_ms(2040, 3, 11, 7) - 1, -18'000},
      {"New York at the 2040 spring change", "America/New_York", utc_ms(2040, 3, 11, 7),
       -14'400},
      {"New York before the 2040 autumn change", "America/New_York",
       utc_ms(2040, 11, 4, 6) - 1, -14'400},
      {"New York at the 2040 autumn change", "America/New_York", utc_ms(2040, 11, 4, 6),
       -18'000},
      {"London summer 2040", "Europe/London", utc_ms(2040, 7, 15, 12), 3'600},
      {"London winter 2040", "Europe/London", utc_ms(2040, 1, 15, 12), 0},
      {"London summer 2100", "Europe/London", utc_ms(2100, 7, 15, 12), 3'600},
      {"London winter 2100", "Europe/London", utc_ms(2100, 1, 15, 12), 0},
      {"London before the 2040 spring change", "Europe/London", utc_ms(2040, 3, 25, 1) - 1, 0},
      {"London at the 2040 spring change", "Europe/London", utc_ms(2040, 3, 25, 1), 3'600},
      {"London at the 2040 autumn change", "Europe/London", utc_ms(2040, 10, 28, 1), 0},
      // Dublin's standard time is the summer one; its winter is the saving.
      {"Dublin summer 2040", "Europe/Dublin", utc_ms(2040, 7, 15, 12), 3'600},
      {"Dublin winter 2040", "Europe/Dublin", utc_ms(2040, 1, 15, 12), 0},
      {"Sydney summer 2045", "Australia/Sydney", utc_ms(2045, 1, 15, 12), 39'600},
      {"Sydney winter 2045", "Australia/Sydney", utc_ms(2045, 7, 15, 12), 36'000},
      {"Sydney at the 2045 autumn change", "Australia/Sydney", utc_ms(2045, 4, 1, 16), 36'000},
      {"Sydney before it", "Australia/Sydney", utc_ms(2045, 4, 1, 16) - 1, 39'600},
      {"Sydney at the 2045 spring change", "Australia/Sydney", utc_ms(2045, 9, 30, 16), 39'600},
      {"Sydney before it", "Australia/Sydney", utc_ms(2045, 9, 30, 16) - 1, 36'000},
      {"Santiago summer 2045", "America/Santiago", utc_ms(2045, 1, 15, 12), -10'800},
      {"Santiago winter 2045", "America/Santiago", utc_ms(2045, 7, 15, 12), -14'400},
      {"Santiago at the 2045 autumn change", "America/Santiago", utc_ms(2045, 4, 2, 3), -14'400},
      {"Santiago at the 2045 spring change", "America/Santiago", utc_ms(2045, 9, 3, 4), -10'800},
      {"Santiago before it", "America/Santiago", utc_ms(2045, 9, 3, 4) - 1, -14'400},
      // Changes whose local time is negative (-1:00) or past 24:00 (26:00, 50:00).
      {"Nuuk before its change at -1:00", "America/Nuuk", utc_ms(2040, 3, 25, 1) - 1, -7'200},
      {"Nuuk at its change at -1:00", "America/Nuuk", utc_ms(2040, 3, 25, 1), -3'600},
      {"Jerusalem before its change at 26:00", "Asia/Jerusalem", utc_ms(2040, 3, 23) - 1, 7'200},
      {"Jerusalem at its change at 26:00", "Asia/Jerusalem", utc_ms(2040, 3, 23), 10'800},
      {"Gaza before its change at 50:00", "Asia/Gaza", utc_ms(2100, 3, 27) - 1, 7'200},
      {"Gaza at its change at 50:00", "Asia/Gaza", utc_ms(2100, 3, 27), 10'800},
      {"Gaza at its autumn change", "Asia/Gaza", utc_ms(2100, 10, 29, 23), 7'200},
      {"Lord Howe's half-hour saving", "Australia/Lord_Howe", utc_ms(2040, 10, 6, 15, 30),
       39'600},
      {"Lord Howe before it", "Australia/Lord_Howe", utc_ms(2040, 10, 6, 15, 30) - 1, 37'800},
      {"Troll's two-hour saving", "Antarctica/Troll", utc_ms(2040, 7, 15, 12), 7'200},
      // No daylight saving in the footer: the offset stays as it is.
      {"Tokyo 2040", "Asia/Tokyo", utc_ms(2040, 7, 15, 12), 32'400},
      {"Kolkata 2100", "Asia/Kolkata", utc_ms(2100, 7, 15, 12), 19'800},
      {"UTC 2100", "Etc/UTC", utc_ms(2100, 7, 15, 12), 0},
      // Up to the zone's own transitions nothing changes.
      {"New York summer 2030", "America/New_York", utc_ms(2030, 7, 15, 12), -14'400},
      {"New York winter 2036", "America/New_York", utc_ms(2036, 1, 15, 12), -18'000},
      {"New York summer 2037", "America/New_York", utc_ms(2037, 7, 15, 12), -14'400},
      {"before the last listed New York change", "America/New_York",
       utc_ms(2037, 11, 1, 6) - 1, -14'400},
      {"at the last listed New York change", "America/New_York", utc_ms(2037, 11, 1, 6),
       -18'000},
      {"New York's first change by its rule", "America/New_York", utc_ms(2038, 3, 14, 7),
       -14'400},
      {"just before it", "America/New_York", utc_ms(2038, 3, 14, 7) - 1, -18'000},
      {"Sydney summer 2024", "Australia/Sydney", utc_ms(2024, 1, 15, 12), 39'600},
      {"Sydney winter 2024", "Australia/Sydney", utc_ms(2024, 7, 15, 12), 36'000},
      {"London 1970", "Europe/London", 0, 3'600},
  };
  ScopedNoZoneOverride no_override;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    const LocalClock clock = LocalClock::system(c.ms);
    EXPECT_EQ(clock.offset_s, c.offset_s);
    EXPECT_EQ(clock.offset_ms(c.ms), int64_t{c.offset_s} * 1000);
    const auto zone = PlatformZone::locate(c.tz);
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->offset_at(c.ms / 1000, 0), c.offset_s);
  }
}

TEST(ZoneFooter, LocalTimesPastTheLastListedTransition) {
  ScopedNoZoneOverride no_override;
  {
    ScopedTz tz("America/New_York");
    const LocalClock clock = LocalClock::system(utc_ms(2040, 7, 15, 12));
    EXPECT_EQ(clock.civil(utc_ms(2040, 7, 15, 12)), (Civil{2040, 7, 15, 6, 8, 0}));
    EXPECT_EQ(clock.civil(utc_ms(2100, 1, 15, 12)), (Civil{2100, 1, 15, 4, 7, 0}));
    EXPECT_EQ(clock.day_of(utc_ms(2040, 7, 15, 3, 59)), days_from_civil(2040, 7, 14));
  }
  {
    ScopedTz tz("Australia/Sydney");
    const LocalClock clock = LocalClock::system(0);
    EXPECT_EQ(clock.civil(utc_ms(2045, 1, 15, 12)), (Civil{2045, 1, 15, 6, 23, 0}));
    EXPECT_EQ(clock.civil(utc_ms(2045, 7, 15, 12)), (Civil{2045, 7, 15, 5, 22, 0}));
  }
}

TEST(ZoneFooter, GapsAndFoldsPastTheLastListedTransition) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t year;
    uint32_t month, day, hour, minute;
    Resolution resolution;
    int64_t expected;  // what `instant` gives
    uint32_t shown_hour, shown_minute;
  };
  const std::vector<Case> cases = {
      {"New York summer day", "America/New_York", 2040, 7, 15, 12, 0,
       {K::Unique, -14'400, -14'400}, utc_ms(2040, 7, 15, 16), 12, 0},
      {"New York gap takes the offset before it", "America/New_York", 2040, 3, 11, 2, 30,
       {K::Gap, -18'000, -14'400}, utc_ms(2040, 3, 11, 7, 30), 3, 30},
      {"just after the New York gap", "America/New_York", 2040, 3, 11, 3, 0,
       {K::Unique, -14'400, -14'400}, utc_ms(2040, 3, 11, 7), 3, 0},
      {"just before the New York gap", "America/New_York", 2040, 3, 11, 1, 59,
       {K::Unique, -18'000, -18'000}, utc_ms(2040, 3, 11, 6, 59), 1, 59},
      {"New York fold gives the first 01:30", "America/New_York", 2040, 11, 4, 1, 30,
       {K::Fold, -14'400, -18'000}, utc_ms(2040, 11, 4, 5, 30), 1, 30},
      {"just after the New York fold", "America/New_York", 2040, 11, 4, 2, 0,
       {K::Unique, -18'000, -18'000}, utc_ms(2040, 11, 4, 7), 2, 0},
      {"New York gap in 2100", "America/New_York", 2100, 3, 14, 2, 0,
       {K::Gap, -18'000, -14'400}, utc_ms(2100, 3, 14, 7), 3, 0},
      {"London gap", "Europe/London", 2040, 3, 25, 1, 30, {K::Gap, 0, 3'600},
       utc_ms(2040, 3, 25, 1, 30), 2, 30},
      {"London fold", "Europe/London", 2040, 10, 28, 1, 30, {K::Fold, 3'600, 0},
       utc_ms(2040, 10, 28, 0, 30), 1, 30},
      {"London summer day", "Europe/London", 2040, 7, 15, 12, 0, {K::Unique, 3'600, 3'600},
       utc_ms(2040, 7, 15, 11), 12, 0},
      {"Sydney gap", "Australia/Sydney", 2045, 10, 1, 2, 30, {K::Gap, 36'000, 39'600},
       utc_ms(2045, 9, 30, 16, 30), 3, 30},
      {"Sydney fold", "Australia/Sydney", 2045, 4, 2, 2, 30, {K::Fold, 39'600, 36'000},
       utc_ms(2045, 4, 1, 15, 30), 2, 30},
      {"Sydney winter day", "Australia/Sydney", 2045, 7, 15, 12, 0,
       {K::Unique, 36'000, 36'000}, utc_ms(2045, 7, 15, 2), 12, 0},
      {"Santiago skips midnight", "America/Santiago", 2045, 9, 3, 0, 30,
       {K::Gap, -14'400, -10'800}, utc_ms(2045, 9, 3, 4, 30), 1, 30},
      {"Santiago shows 23:30 twice", "America/Santiago", 2045, 4, 1, 23, 30,
       {K::Fold, -10'800, -14'400}, utc_ms(2045, 4, 2, 2, 30), 23, 30},
      {"Jerusalem gap at 02:00 after a change at 26:00", "Asia/Jerusalem", 2040, 3, 23, 2, 30,
       {K::Gap, 7'200, 10'800}, utc_ms(2040, 3, 23, 0, 30), 3, 30},
      {"Nuuk gap the evening before", "America/Nuuk", 2040, 3, 24, 23, 30,
       {K::Gap, -7'200, -3'600}, utc_ms(2040, 3, 25, 1, 30), 0, 30},
      {"New York gap before its files end", "America/New_York", 2030, 3, 10, 2, 30,
       {K::Gap, -18'000, -14'400}, utc_ms(2030, 3, 10, 7, 30), 3, 30},
      {"New York fold at its last listed change", "America/New_York", 2037, 11, 1, 1, 30,
       {K::Fold, -14'400, -18'000}, utc_ms(2037, 11, 1, 5, 30), 1, 30},
  };
  ScopedNoZoneOverride no_override;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zone = PlatformZone::locate(c.tz);
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->resolve(c.year, c.month, c.day, c.hour, c.minute), c.resolution);

    ScopedTz tz(c.tz);
    const LocalClock clock = LocalClock::system(c.expected);
    const int64_t at = clock.instant(days_from_civil(c.year, c.month, c.day), c.hour, c.minute);
    EXPECT_EQ(at, c.expected);
    const Civil shown = clock.civil(at);
    EXPECT_EQ(shown.hour, c.shown_hour);
    EXPECT_EQ(shown.minute, c.shown_minute);
  }
}

TEST(ZoneFooter, DaysPastTheLastListedTransition) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t ms;
    int64_t start;
  };
  const std::vector<Case> cases = {
      {"New York summer day", "America/New_York", utc_ms(2040, 7, 15, 18),
       utc_ms(2040, 7, 15, 4)},
      {"New York's 23-hour day", "America/New_York", utc_ms(2040, 3, 11, 18),
       utc_ms(2040, 3, 11, 5)},
      {"Santiago's day without a midnight begins at 01:00", "America/Santiago",
       utc_ms(2045, 9, 3, 18), utc_ms(2045, 9, 3, 4)},
  };
  ScopedNoZoneOverride no_override;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    const LocalClock clock = LocalClock::system(c.ms);
    EXPECT_EQ(clock.start_of_day(c.ms), c.start);
    EXPECT_EQ(clock.start_of_day(c.start), c.start);
  }
  ScopedTz tz("America/New_York");
  const LocalClock clock = LocalClock::system(0);
  // The day of the spring change is 23 hours long, that of the autumn one 25.
  const auto day_length = [&](int64_t ms) {
    return clock.day_start(ms, 1) - clock.start_of_day(ms);
  };
  EXPECT_EQ(day_length(utc_ms(2040, 3, 11, 18)), 23 * 3'600'000);
  EXPECT_EQ(day_length(utc_ms(2040, 11, 4, 18)), 25 * 3'600'000);
  EXPECT_EQ(day_length(utc_ms(2040, 7, 15, 18)), 24 * 3'600'000);
}

TEST(ZoneFooter, UpToTheLastSupportedInstant) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t ms;
    int32_t offset_s;
  };
  const std::vector<Case> cases = {
      {"New York at the last zoned instant", "America/New_York", MAX_ZONED_MS, -18'000},
      {"New York summer 9999", "America/New_York", utc_ms(9999, 7, 1, 16), -14'400},
      {"New York at its 9999 spring change", "America/New_York", utc_ms(9999, 3, 14, 7),
       -14'400},
      {"New York before it", "America/New_York", utc_ms(9999, 3, 14, 7) - 1, -18'000},
      {"New York at its 9999 autumn change", "America/New_York", utc_ms(9999, 11, 7, 6),
       -18'000},
      {"Sydney at the last zoned instant", "Australia/Sydney", MAX_ZONED_MS, 39'600},
      {"Sydney winter 9999", "Australia/Sydney", utc_ms(9999, 7, 1), 36'000},
      {"Sydney at its last spring change", "Australia/Sydney", utc_ms(9999, 10, 2, 16), 39'600},
  };
  ScopedNoZoneOverride no_override;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    const LocalClock clock = LocalClock::system(c.ms);
    EXPECT_EQ(clock.offset_s, c.offset_s);
    EXPECT_EQ(clock.offset_ms(c.ms), int64_t{c.offset_s} * 1000);
  }

  ScopedTz tz("America/New_York");
  const LocalClock clock = LocalClock::system(MAX_ZONED_MS);
  EXPECT_EQ(clock.civil(MAX_ZONED_MS), (Civil{9999, 12, 30, 3, 17, 0}));
  EXPECT_EQ(clock.instant(days_from_civil(9999, 7, 1), 12, 0), utc_ms(9999, 7, 1, 16));
  EXPECT_EQ(clock.instant(days_from_civil(9999, 3, 14), 2, 30), utc_ms(9999, 3, 14, 7, 30));
  EXPECT_EQ(PlatformZone::locate("America/New_York")->resolve(9999, 11, 7, 1, 30),
            (Resolution{K::Fold, -14'400, -18'000}));
  // Beyond the range the clock's own offset stands in, as before.
  const LocalClock beyond = LocalClock::system(MAX_ZONED_MS + 1);
  EXPECT_EQ(beyond.offset_s, -18'000);  // the zone's offset at the epoch
  EXPECT_EQ(LocalClock::system(utc_ms(9999, 7, 1)).offset_ms(MAX_ZONED_MS + 1), -14'400'000);
}

// A TZif file of the given version with no transitions, ending in `tail`.
std::string tzif(char version, const std::string& tail) {
  std::string header = "TZif";
  header += version;
  header += std::string(15 + 24, '\0');
  // One local time type, so that the data blocks are not empty: 6 bytes of
  // type and one byte of abbreviation.
  header[4 + 1 + 15 + 16 + 3] = 1;  // typecnt
  header[4 + 1 + 15 + 20 + 3] = 1;  // charcnt
  const std::string data(7, '\0');
  if (version == '\0') return header + data + tail;
  return header + data + header + data + tail;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ZoneFooter, FooterOfTzifData) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> footer;
  };
  const std::string full = tzif('2', "\nEST5EDT,M3.2.0,M11.1.0\n");
  const std::vector<Case> cases = {
      {"version 2", full, "EST5EDT,M3.2.0,M11.1.0"},
      {"version 3", tzif('3', "\n<-03>3<-02>,M3.2.0,M11.1.0\n"), "<-03>3<-02>,M3.2.0,M11.1.0"},
      {"version 4", tzif('4', "\nJST-9\n"), "JST-9"},
      {"a system zone file", read_file("/usr/share/zoneinfo/America/New_York"),
       "EST5EDT,M3.2.0,M11.1.0"},
      {"version 1 has no footer", tzif('\0', "\nEST5EDT,M3.2.0,M11.1.0\n"), std::nullopt},
      {"empty footer", tzif('2', "\n\n"), std::nullopt},
      {"unterminated footer", tzif('2', "\nEST5EDT,M3.2.0,M11.1.0"), std::nullopt},
      {"no footer at all", tzif('2', ""), std::nullopt},
      {"footer not after a newline", tzif('2', "EST5EDT\n"), std::nullopt},
      {"cut short", full.substr(0, 60), std::nullopt},
      {"not a zone file", "#!/bin/sh\necho hello\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"counts larger than the data", std::string("TZif2") + std::string(15, '\0') +
                                          std::string(24, '\xff') + "\nEST5\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::tzif_footer(c.data), c.footer);
  }
}

TEST(ZoneFooter, OffsetsByFooterRules) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t seconds;
    std::optional<int32_t> offset;
  };
  // Zones one hour east in standard time ("AAA-1"), two in daylight time.
  const std::vector<Case> cases = {
      {"Jn before", "AAA-1BBB,J60,J300", utc_s(2040, 3, 1, 1) - 1, 3'600},
      {"Jn never counts 29 February", "AAA-1BBB,J60,J300", utc_s(2040, 3, 1, 1), 7'200},
      {"Jn in a common year", "AAA-1BBB,J60,J300", utc_s(2041, 3, 1, 1), 7'200},
      {"Jn end", "AAA-1BBB,J60,J300", utc_s(2040, 10, 27), 3'600},
      {"n counts 29 February", "AAA-1BBB,59,300", utc_s(2040, 2, 29, 1), 7'200},
      {"n before", "AAA-1BBB,59,300", utc_s(2040, 2, 29, 1) - 1, 3'600},
      {"n in a common year", "AAA-1BBB,59,300", utc_s(2041, 3, 1, 1), 7'200},
      {"n in a common year, before", "AAA-1BBB,59,300", utc_s(2041, 3, 1, 1) - 1, 3'600},
      {"n end in a leap year", "AAA-1BBB,59,300", utc_s(2040, 10, 27), 3'600},
      {"n end in a common year", "AAA-1BBB,59,300", utc_s(2041, 10, 28) - 1, 7'200},
      {"day 0 is 1 January", "AAA-1BBB,0,300", utc_s(2041, 1, 1, 1), 7'200},
      {"negative time of day", "AAA-1BBB,M3.5.0/-3,M10.5.0", utc_s(2040, 3, 24, 20), 7'200},
      {"negative time of day, before", "AAA-1BBB,M3.5.0/-3,M10.5.0",
       utc_s(2040, 3, 24, 20) - 1, 3'600},
      {"167 hours", "AAA-1BBB,M3.5.0/167,M10.5.0/-167", utc_s(2040, 3, 31, 22), 7'200},
      {"167 hours, before", "AAA-1BBB,M3.5.0/167,M10.5.0/-167", utc_s(2040, 3, 31, 22) - 1,
       3'600},
      {"-167 hours", "AAA-1BBB,M3.5.0/167,M10.5.0/-167", utc_s(2040, 10, 20, 23), 3'600},
      {"-167 hours, before", "AAA-1BBB,M3.5.0/167,M10.5.0/-167", utc_s(2040, 10, 20, 23) - 1,
       7'200},
      {"time with minutes and seconds", "AAA-1BBB,M3.5.0/1:30:15,M10.5.0",
       utc_s(2040, 3, 25, 0, 30) + 15, 7'200},
      {"and a second before", "AAA-1BBB,M3.5.0/1:30:15,M10.5.0",
       utc_s(2040, 3, 25, 0, 30) + 14, 3'600},
      {"week 5 is the last week", "AAA-1BBB,M2.5.3,M10.5.0", utc_s(2040, 2, 29, 1), 7'200},
      {"week 5 in a month with four", "AAA-1BBB,M2.5.3,M10.5.0", utc_s(2041, 2, 27, 1), 7'200},
      {"week 5 in a month with four, before", "AAA-1BBB,M2.5.3,M10.5.0",
       utc_s(2041, 2, 27, 1) - 1, 3'600},
      {"quoted names and explicit offsets", "<+0330>-3:30<+0430>,J79/24,J263/24",
       utc_s(2040, 3, 20, 20, 30), 16'200},
      {"quoted names, before", "<+0330>-3:30<+0430>,J79/24,J263/24",
       utc_s(2040, 3, 20, 20, 30) - 1, 12'600},
      {"quoted names, end", "<+0330>-3:30<+0430>,J79/24,J263/24", utc_s(2040, 9, 20, 19, 30),
       12'600},
      {"explicit '+' offsets", "AAA+5BBB+4,M3.2.0,M11.1.0", utc_s(2040, 7, 1), -14'400},
      {"southern hemisphere", "AAA-10BBB,M10.1.0,M4.1.0/3", utc_s(2040, 1, 1), 39'600},
      {"southern hemisphere winter", "AAA-10BBB,M10.1.0,M4.1.0/3", utc_s(2040, 7, 1), 36'000},
      {"negative saving", "IST-1GMT0,M10.5.0,M3.5.0/1", utc_s(2040, 1, 1), 0},
      {"negative saving, summer", "IST-1GMT0,M10.5.0,M3.5.0/1", utc_s(2040, 7, 1), 3'600},
      // Starting 1 January 0:00 and ending 31 December 24:00 plus the saving:
      // daylight time all year, at the turn of the year too.
      {"all year", "EST5EDT,0/0,J365/25", utc_s(2040, 7, 1), -14'400},
      {"all year at new year", "EST5EDT,0/0,J365/25", utc_s(2041, 1, 1, 5), -14'400},
      {"all year just before", "EST5EDT,0/0,J365/25", utc_s(2041, 1, 1, 5) - 1, -14'400},
      {"the year 9999", "AAA-1BBB,M3.5.0,M10.5.0/3", utc_s(9999, 12, 31, 23), 3'600},
      // The listed transitions hold until the rule's first change after them.
      {"until the first change", "AAA-1BBB,M3.5.0,M10.5.0/3", utc_s(2039, 1, 5), 5'000},
      {"before the last listed transition", "AAA-1BBB,M3.5.0,M10.5.0/3", utc_s(2038, 12, 31),
       std::nullopt},
      {"no daylight saving", "JST-9", utc_s(2040, 7, 1), std::nullopt},
      {"no daylight saving, quoted", "<+09>-9", utc_s(2040, 7, 1), std::nullopt},
      {"no rule for the saving", "EST5EDT", utc_s(2040, 7, 1), std::nullopt},
      {"empty", "", utc_s(2040, 7, 1), std::nullopt},
      {"one date", "EST5EDT,M3.2.0", utc_s(2040, 7, 1), std::nullopt},
      {"month 13", "EST5EDT,M13.2.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"month 0", "EST5EDT,M0.2.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"week 6", "EST5EDT,M3.6.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"weekday 7", "EST5EDT,M3.2.7,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"J0", "EST5EDT,J0,J300", utc_s(2040, 7, 1), std::nullopt},
      {"J366", "EST5EDT,J366,J300", utc_s(2040, 7, 1), std::nullopt},
      {"day 366", "EST5EDT,366,300", utc_s(2040, 7, 1), std::nullopt},
      {"168 hours", "EST5EDT,M3.2.0/168,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"offset of 25 hours", "EST25EDT,M3.2.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"60 minutes", "EST5:60EDT,M3.2.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"short name", "ES5EDT,M3.2.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"short quoted name", "<AB>5EDT,M3.2.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"unclosed quote", "<EST5EDT,M3.2.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"no offset", "ESTEDT,M3.2.0,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"trailing text", "EST5EDT,M3.2.0,M11.1.0x", utc_s(2040, 7, 1), std::nullopt},
      {"a third date", "EST5EDT,M3.2.0,M11.1.0,M12.1.0", utc_s(2040, 7, 1), std::nullopt},
      {"missing time", "EST5EDT,M3.2.0/,M11.1.0", utc_s(2040, 7, 1), std::nullopt},
  };
  // A made-up last offset shows where the listed transitions still hold.
  const int64_t last_s = utc_s(2039, 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::footer_offset_at(c.tz, last_s, 5'000, c.seconds), c.offset);
  }
}

TEST(ZoneFooter, WallTimesByFooterRules) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t local_s;  // the wall time read as if UTC
    std::optional<Resolution> expected;
  };
  const char* eu = "AAA-1BBB,M3.5.0,M10.5.0/3";
  const std::vector<Case> cases = {
      {"unique", eu, utc_s(2040, 7, 1, 12), Resolution{K::Unique, 7'200, 7'200}},
      {"gap", eu, utc_s(2040, 3, 25, 2, 30), Resolution{K::Gap, 3'600, 7'200}},
      {"gap start", eu, utc_s(2040, 3, 25, 2), Resolution{K::Gap, 3'600, 7'200}},
      {"gap end", eu, utc_s(2040, 3, 25, 3), Resolution{K::Unique, 7'200, 7'200}},
      {"fold", eu, utc_s(2040, 10, 28, 2, 30), Resolution{K::Fold, 7'200, 3'600}},
      {"fold start", eu, utc_s(2040, 10, 28, 2), Resolution{K::Fold, 7'200, 3'600}},
      {"fold end", eu, utc_s(2040, 10, 28, 3), Resolution{K::Unique, 3'600, 3'600}},
      {"gap at 24:00", "AAA4BBB,M9.1.6/24,M4.1.6/24", utc_s(2045, 9, 3, 0, 30),
       Resolution{K::Gap, -14'400, -10'800}},
      {"fold at 24:00", "AAA4BBB,M9.1.6/24,M4.1.6/24", utc_s(2045, 4, 1, 23, 30),
       Resolution{K::Fold, -10'800, -14'400}},
      {"gap the evening before, at -1:00", "AAA2BBB,M3.5.0/-1,M10.5.0/0",
       utc_s(2040, 3, 24, 23, 30), Resolution{K::Gap, -7'200, -3'600}},
      {"all year has no gap at new year", "EST5EDT,0/0,J365/25", utc_s(2041, 1, 1, 0, 30),
       Resolution{K::Unique, -14'400, -14'400}},
      {"nor a fold", "EST5EDT,0/0,J365/25", utc_s(2040, 12, 31, 23, 30),
       Resolution{K::Unique, -14'400, -14'400}},
      // The last offset (5000 s) holds until the rule's first change after the
      // last listed transition.
      {"before the first change", eu, utc_s(2039, 1, 5, 12), Resolution{K::Unique, 5'000, 5'000}},
      {"a wall time of the listed transitions", eu, utc_s(2038, 12, 31, 12), std::nullopt},
      {"malformed", "EST5EDT", utc_s(2040, 7, 1, 12), std::nullopt},
  };
  const int64_t last_s = utc_s(2039, 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::footer_resolve(c.tz, last_s, 5'000, c.local_s), c.expected);
  }
}

TEST(ZoneFooter, ZonesReadOnFirstUseFromManyThreads) {
  struct Case {
    const char* zone;
    int32_t offset_s;  // in July 2040
  };
  const std::vector<Case> cases = {
      {"America/Chicago", -18'000}, {"Europe/Paris", 7'200},     {"Europe/Helsinki", 10'800},
      {"America/Denver", -21'600},  {"Pacific/Auckland", 43'200}, {"America/Halifax", -10'800},
  };
  std::vector<PlatformZone> zones;
  for (const auto& c : cases) {
    const auto zone = PlatformZone::locate(c.zone);
    ASSERT_TRUE(zone.has_value()) << c.zone;
    zones.push_back(*zone);
  }
  const int64_t july = utc_s(2040, 7, 15, 12);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const size_t k = static_cast<size_t>(t + i) % cases.size();
        EXPECT_EQ(zones[k].offset_at(july, 0), cases[k].offset_s) << cases[k].zone;
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace orvel_core::time
