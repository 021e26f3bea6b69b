#include "orvel_core/time.hpp"
#include "orvel_core/time_testing.hpp"
#include "orvel_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvel_core::time {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kMinute = 60'000;

using testing::ScopedNow;
using testing::ScopedTz;
using testing::ScopedZoneOverride;

LocalClock system_clock_at(int64_t ms, int32_t offset_s) {
  return LocalClock{ms, offset_s, Zone::System{}, false};
}

TEST(LocalClock, DaysFromCivil) {
  struct Case {
    const char* name;
    int64_t year;
    uint32_t month, day;
    int64_t days;
  };
  const std::vector<Case> cases = {
      {"epoch", 1970, 1, 1, 0},
      {"day before the epoch", 1969, 12, 31, -1},
      {"first of March 2000", 2000, 3, 1, 11'017},
      {"leap day 2000", 2000, 2, 29, 11'016},
      {"leap day 2024", 2024, 2, 29, 19'782},
      {"March 2024", 2024, 3, 5, 19'787},
      {"31 February runs into March", 2023, 2, 31, 19'419},
      {"3 March 2023", 2023, 3, 3, 19'419},
      {"month 13 is January of the next year", 2023, 13, 1, 19'723},
      {"month 0 is December of the year before", 2024, 0, 1, 19'692},
      {"day 0 is the last day of the month before", 2024, 3, 0, 19'782},
      {"leap day 1600", 1600, 2, 29, -135'081},
      {"1900 is no leap year", 1900, 3, 1, -25'508},
      {"year 1", 1, 1, 1, -719'162},
      {"first of March in year 0", 0, 3, 1, -719'468},
      {"start of the Julian day count", -4713, 11, 24, -2'440'588},
      {"last day of 9999", 9999, 12, 31, 2'932'896},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
  }
}

TEST(LocalClock, DaysFromCivilAtTheFarEndsDoesNotWrap) {
  EXPECT_GT(days_from_civil(kMax, 12, 31), kMax / 2);
  EXPECT_LT(days_from_civil(kMin, 1, 1), kMin / 2);
  EXPECT_GT(days_from_civil(1'000'000'000'000, 1, 1), 0);
  EXPECT_LT(days_from_civil(-1'000'000'000'000, 1, 1), 0);
}

TEST(LocalClock, CivilOnFixedZones) {
  struct Case {
    const char* name;
    int32_t offset_s;
    int64_t ms;
    Civil civil;
  };
  const std::vector<Case> cases = {
      {"epoch", 0, 0, {1970, 1, 1, 3, 0, 0}},
      {"one ms before the epoch", 0, -1, {1969, 12, 31, 2, 23, 59}},
      {"UTC-5", -18'000, 1'700'000'000'000, {2023, 11, 14, 1, 17, 13}},
      {"UTC", 0, 1'700'000'000'000, {2023, 11, 14, 1, 22, 13}},
      {"UTC+5:30 crosses midnight", 19'800, 1'700'000'000'000, {2023, 11, 15, 2, 3, 43}},
      {"leap day", 0, 19'782 * MS_PER_DAY + 12 * kHour, {2024, 2, 29, 3, 12, 0}},
      {"seconds are dropped", 0, 59'999, {1970, 1, 1, 3, 0, 0}},
      {"year 0 is a leap year", 0, -719'468 * MS_PER_DAY - 1, {0, 2, 29, 1, 23, 59}},
      {"before year 1", 0, (-719'162 - 1) * MS_PER_DAY, {0, 12, 31, 6, 0, 0}},
      {"far negative year", 0, -2'440'588 * MS_PER_DAY, {-4713, 11, 24, 0, 0, 0}},
      {"offset near the 32-bit limit", std::numeric_limits<int32_t>::max(), 0,
       {2038, 1, 19, 1, 3, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalClock clock = LocalClock::fixed(0, c.offset_s);
    EXPECT_EQ(clock.civil(c.ms), c.civil);
  }
}

TEST(LocalClock, CivilAndDaysFromCivilAgree) {
  const LocalClock utc = LocalClock::fixed(0, 0);
  // Every 211th day across about 11,000 years, and the ends of the instant range.
  std::vector<std::pair<int64_t, int64_t>> instants;  // (ms, its day)
  for (int64_t d = -2'000'000; d <= 2'100'000; d += 211) instants.emplace_back(d * MS_PER_DAY, d);
  instants.emplace_back(kMax, 106'751'991'167);
  instants.emplace_back(kMin, -106'751'991'168);
  for (const auto& [ms, d] : instants) {
    SCOPED_TRACE(ms);
    const Civil c = utc.civil(ms);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    EXPECT_GE(c.month, 1u);
    EXPECT_LE(c.month, 12u);
    EXPECT_GE(c.day, 1u);
    EXPECT_LE(c.day, 31u);
    EXPECT_EQ(c.weekday, static_cast<uint32_t>(((d + 3) % 7 + 7) % 7));
  }
  EXPECT_EQ(utc.civil(kMax), (Civil{292'278'994, 8, 17, 6, 7, 12}));
  EXPECT_EQ(utc.civil(kMin), (Civil{-292'275'055, 5, 16, 6, 16, 47}));
}

TEST(LocalClock, FixedClocks) {
  struct Case {
    const char* name;
    int32_t offset_s;
    int64_t ms;
  };
  const std::vector<Case> cases = {
      {"UTC", 0, 1'700'000'000'000},
      {"east", 7'200, 1'700'000'000'000},
      {"west", -36'000, -5},
      {"extreme offset", std::numeric_limits<int32_t>::min(), kMax},
      {"far past", 3'600, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalClock clock = LocalClock::fixed(c.ms, c.offset_s);
    EXPECT_EQ(clock, (LocalClock{c.ms, c.offset_s, Zone::Fixed{c.offset_s}, false}));
    for (int64_t at : {int64_t{0}, c.ms, kMin, kMax, MAX_ZONED_MS + 1}) {
      EXPECT_EQ(clock.offset_ms(at), int64_t{c.offset_s} * 1000);
    }
  }
  EXPECT_TRUE(LocalClock::fixed(0, 0, true).hour12);
}

TEST(LocalClock, FixedClocksIgnoreTheMachineZone) {
  ScopedTz tz("America/New_York");
  const LocalClock clock = LocalClock::fixed(0, 3'600);
  EXPECT_EQ(clock.offset_ms(1'721'044'800'000), 3'600'000);
  EXPECT_EQ(clock.instant(19'737, 9, 30), 19'737 * MS_PER_DAY + 8 * kHour + 30 * kMinute);
}

TEST(LocalClock, InstantOnFixedZones) {
  struct Case {
    const char* name;
    int32_t offset_s;
    int64_t days;
    uint32_t hour, minute;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"midnight UTC", 0, 19'737, 0, 0, 19'737 * MS_PER_DAY},
      {"UTC-5 morning", -18'000, 19'737, 9, 30, 19'737 * MS_PER_DAY + 14 * kHour + 30 * kMinute},
      {"UTC+14 lands on the day before", 50'400, 19'737, 1, 0, 19'736 * MS_PER_DAY + 11 * kHour},
      {"hour 24 is the next midnight", 0, 19'737, 24, 0, 19'738 * MS_PER_DAY},
      {"minute 75 is 01:15", 3'600, 19'737, 0, 75, 19'737 * MS_PER_DAY + 15 * kMinute},
      {"before the epoch", 0, -1, 23, 59, -kMinute},
      {"far future saturates", 0, kMax, 0, 0, kMax},
      {"far past saturates", 0, kMin, 0, 0, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalClock::fixed(0, c.offset_s).instant(c.days, c.hour, c.minute), c.expected);
  }
}

TEST(LocalClock, StartOfDayAndDayStartOnFixedZones) {
  struct Case {
    const char* name;
    int32_t offset_s;
    int64_t ms;
    int64_t n;
    int64_t start;      // start_of_day(ms)
    int64_t day_start;  // day_start(ms, n)
  };
  const int64_t d = 19'737 * MS_PER_DAY;
  const std::vector<Case> cases = {
      {"exact midnight is its own start", 0, d, 1, d, d + MS_PER_DAY},
      {"last ms of the day", 0, d - 1, 0, d - MS_PER_DAY, d - MS_PER_DAY},
      {"UTC-5 evening is still that day", -18'000, d + 2 * kHour, 1, d - MS_PER_DAY + 5 * kHour,
       d + 5 * kHour},
      {"exact local midnight east", 7'200, d - 2 * kHour, -1, d - 2 * kHour,
       d - MS_PER_DAY - 2 * kHour},
      {"before the epoch", 0, -1, 2, -MS_PER_DAY, MS_PER_DAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalClock clock = LocalClock::fixed(0, c.offset_s);
    EXPECT_EQ(clock.start_of_day(c.ms), c.start);
    EXPECT_EQ(clock.day_start(c.ms, c.n), c.day_start);
  }
  const LocalClock utc = LocalClock::fixed(0, 0);
  EXPECT_EQ(utc.day_start(0, kMax), kMax);
  EXPECT_EQ(utc.day_start(0, kMin), kMin);
  EXPECT_EQ(utc.start_of_day(kMin), kMin);
}

TEST(TimeZones, SystemOffsetsFollowTz) {
  struct Case {
    const char* tz;
    int64_t ms;
    int32_t offset_s;
    Civil civil;
  };
  const std::vector<Case> cases = {
      {"America/New_York", 1'705'320'000'000, -18'000, {2024, 1, 15, 0, 7, 0}},
      {"America/New_York", 1'721'044'800'000, -14'400, {2024, 7, 15, 0, 8, 0}},
      {"America/New_York", 1'710'053'999'999, -18'000, {2024, 3, 10, 6, 1, 59}},
      {"America/New_York", 1'710'054'000'000, -14'400, {2024, 3, 10, 6, 3, 0}},
      {"Europe/London", 1'705'320'000'000, 0, {2024, 1, 15, 0, 12, 0}},
      {"Europe/London", 1'721'044'800'000, 3'600, {2024, 7, 15, 0, 13, 0}},
      {":Europe/London", 1'721'044'800'000, 3'600, {2024, 7, 15, 0, 13, 0}},
      {"Asia/Kolkata", 1'700'000'000'000, 19'800, {2023, 11, 15, 2, 3, 43}},
      {"/usr/share/zoneinfo/Asia/Tokyo", 0, 32'400, {1970, 1, 1, 3, 9, 0}},
      {"America/Havana", 1'699'156'800'000, -14'400, {2023, 11, 5, 6, 0, 0}},
      {"America/Havana", 1'699'160'400'000, -18'000, {2023, 11, 5, 6, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + std::to_string(c.ms));
    ScopedTz tz(c.tz);
    const LocalClock clock = LocalClock::system(c.ms);
    EXPECT_EQ(clock.offset_s, c.offset_s);
    EXPECT_EQ(clock.zone, Zone{Zone::System{}});
    EXPECT_EQ(clock.offset_ms(c.ms), int64_t{c.offset_s} * 1000);
    EXPECT_EQ(clock.civil(c.ms), c.civil);
  }
}

TEST(TimeZones, GapsAndFolds) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t days;
    uint32_t hour, minute;
    int64_t expected;
    uint32_t shown_hour, shown_minute;
  };
  const std::vector<Case> cases = {
      {"ordinary wall time", "America/New_York", 19'737, 9, 0, 1'705'327'200'000, 9, 0},
      {"New York gap takes the offset before it", "America/New_York", 19'792, 2, 30,
       1'710'055'800'000, 3, 30},
      {"New York fold gives the first 01:30", "America/New_York", 20'030, 1, 30,
       1'730'611'800'000, 1, 30},
      {"just after the New York fold", "America/New_York", 20'030, 2, 0,
       1'730'617'200'000, 2, 0},
      {"London gap", "Europe/London", 19'813, 1, 30, 1'711'848'600'000, 2, 30},
      {"London fold", "Europe/London", 20'023, 1, 30, 1'729'989'000'000, 1, 30},
      {"Havana skips midnight", "America/Havana", 19'792, 0, 0, 1'710'046'800'000, 1, 0},
      {"Havana shows midnight twice", "America/Havana", 19'666, 0, 30, 1'699'158'600'000, 0, 30},
      {"Santiago skips midnight", "America/Santiago", 19'603, 0, 0, 1'693'713'600'000, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    const LocalClock clock = LocalClock::system(c.expected);
    const int64_t at = clock.instant(c.days, c.hour, c.minute);
    EXPECT_EQ(at, c.expected);
    const Civil shown = clock.civil(at);
    EXPECT_EQ(shown.hour, c.shown_hour);
    EXPECT_EQ(shown.minute, c.shown_minute);
  }
}

TEST(TimeZones, ResolveReportsGapsAndFolds) {
  struct Case {
    const char* name;
    const char* zone;
    int64_t year;
    uint32_t month, day, hour, minute;
    Resolution expected;
  };
  using K = Resolution::Kind;
  const std::vector<Case> cases = {
      {"unique", "America/New_York", 2024, 1, 15, 12, 0, {K::Unique, -18'000, -18'000}},
      {"gap", "America/New_York", 2024, 3, 10, 2, 30, {K::Gap, -18'000, -14'400}},
      {"fold", "America/New_York", 2024, 11, 3, 1, 30, {K::Fold, -14'400, -18'000}},
      {"midnight gap", "America/Santiago", 2023, 9, 3, 0, 0, {K::Gap, -14'400, -10'800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zone = PlatformZone::locate(c.zone);
    ASSERT_TRUE(zone.has_value());
    EXPECT_EQ(zone->name(), c.zone);
    EXPECT_EQ(zone->resolve(c.year, c.month, c.day, c.hour, c.minute), c.expected);
  }
  EXPECT_EQ(PlatformZone{}.resolve(2024, 3, 10, 2, 30), Resolution{});
  EXPECT_EQ(PlatformZone{}.offset_at(1'721'044'800, 0), 0);
  EXPECT_EQ(PlatformZone{}.name(), "");
}

TEST(TimeZones, StartOfDayOnSystemZones) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t ms;
    int64_t start;
    int64_t next;  // day_start(ms, 1)
  };
  const std::vector<Case> cases = {
      // New York, 2024-07-15 00:00 EDT is 04:00Z.
      {"exact local midnight", "America/New_York", 1'721'016'000'000, 1'721'016'000'000,
       1'721'102'400'000},
      {"one ms before local midnight", "America/New_York", 1'721'015'999'999,
       1'720'929'600'000, 1'721'016'000'000},
      // The day of the spring change has 23 hours; the next midnight is in summer time.
      {"day of the spring change", "America/New_York", 1'710'075'600'000, 1'710'046'800'000,
       1'710'129'600'000},
      // Havana jumps from 00:00 to 01:00: the day begins at 01:00 CDT.
      {"midnight that does not exist", "America/Havana", 1'710'075'600'000, 1'710'046'800'000,
       1'710'129'600'000},
      // Havana goes back from 01:00 to 00:00: the day begins at the first midnight.
      {"midnight that occurs twice", "America/Havana", 1'699'200'000'000, 1'699'156'800'000,
       1'699'246'800'000},
      {"Santiago midnight jump", "America/Santiago", 1'693'742'400'000, 1'693'713'600'000,
       1'693'796'400'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    const LocalClock clock = LocalClock::system(c.ms);
    EXPECT_EQ(clock.start_of_day(c.ms), c.start);
    EXPECT_EQ(clock.day_start(c.ms, 0), c.start);
    EXPECT_EQ(clock.day_start(c.ms, 1), c.next);
    EXPECT_EQ(clock.start_of_day(c.start), c.start);
  }
}

TEST(TimeZones, InstantFallbacks) {
  ScopedTz tz("America/New_York");
  const LocalClock clock = LocalClock::system(1'721'044'800'000);
  const int64_t day = 19'919;  // 2024-07-15, EDT all day
  struct Case {
    const char* name;
    int64_t days;
    uint32_t hour, minute;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"hour 24 is the next midnight", day, 24, 0, clock.instant(day + 1, 0, 0)},
      {"minute 75 is 01:15", day, 0, 75, clock.instant(day, 1, 15)},
      {"hour 24 and minute 75 is next day's 01:15", day, 24, 75, clock.instant(day + 1, 1, 15)},
      {"hour 30", day, 30, 0, clock.instant(day + 1, 6, 0)},
      // Beyond the year 9999 the clock's own offset stands in.
      {"year 10000", 2'932'897, 12, 0, 2'932'897 * MS_PER_DAY + 12 * kHour + 14'400'000},
      {"far future", kMax / MS_PER_DAY, 0, 0,
       (kMax / MS_PER_DAY) * MS_PER_DAY + 14'400'000},
      {"beyond the last instant", kMax, 0, 0, kMax},
      {"before the first instant", kMin, 0, 0, kMin + 14'400'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clock.instant(c.days, c.hour, c.minute), c.expected);
  }
  EXPECT_EQ(clock.instant(day, 24, 0), 1'721'102'400'000);
  EXPECT_EQ(clock.civil(clock.instant(day, 0, 75)), (Civil{2024, 7, 15, 0, 1, 15}));
}

TEST(TimeZones, OutsideTheZonedRange) {
  ScopedTz tz("America/New_York");
  struct Case {
    const char* name;
    int64_t ms;
    bool zoned;
  };
  const std::vector<Case> cases = {
      {"last zoned instant", MAX_ZONED_MS, true},
      {"first zoned instant", MIN_ZONED_MS, true},
      {"just beyond", MAX_ZONED_MS + 1, false},
      {"just before", MIN_ZONED_MS - 1, false},
      {"largest", kMax, false},
      {"smallest", kMin, false},
  };
  // A made-up offset shows which answers come from the clock rather than the zone.
  const LocalClock clock = system_clock_at(0, 777);
  const int64_t epoch_offset = LocalClock::system(0).offset_s;
  EXPECT_EQ(epoch_offset, -18'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.zoned) {
      EXPECT_NE(clock.offset_ms(c.ms), 777'000);
      EXPECT_EQ(LocalClock::system(c.ms).offset_s * int64_t{1000}, clock.offset_ms(c.ms));
    } else {
      EXPECT_EQ(clock.offset_ms(c.ms), 777'000);
      const LocalClock far = LocalClock::system(c.ms);
      EXPECT_EQ(far.now_ms, c.ms);
      EXPECT_EQ(far.offset_s, epoch_offset);
      EXPECT_EQ(far.offset_ms(c.ms), int64_t{epoch_offset} * 1000);
    }
  }
  // Far instants still break down, through the clock's own offset.
  EXPECT_EQ(clock.civil(kMax), (Civil{292'278'994, 8, 17, 6, 7, 25}));
  EXPECT_EQ(clock.civil(kMin), (Civil{-292'275'055, 5, 16, 6, 17, 0}));
}

TEST(TimeZones, UnknownOrEmptyTzIsUtc) {
  struct Case {
    const char* name;
    const char* tz;
    int32_t offset_s;
  };
  const std::vector<Case> cases = {
      {"unknown name", "Nowhere/Atlantis", 0},
      {"empty", "", 0},
      {"colon alone", ":", 0},
      {"missing file", "/nowhere/zoneinfo/Atlantis", 0},
      {"file outside any zoneinfo folder", "/dev/null", 0},
      {"a known name after unknown ones", "Asia/Tokyo", 32'400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    const LocalClock clock = LocalClock::system(1'721'044'800'000);
    EXPECT_EQ(clock.offset_s, c.offset_s);
    EXPECT_EQ(clock.offset_ms(1'705'320'000'000), int64_t{c.offset_s} * 1000);
    // Wall times resolve on the same zone.
    EXPECT_EQ(clock.instant(19'737, 12, 0),
              19'737 * MS_PER_DAY + 12 * kHour - int64_t{c.offset_s} * 1000);
  }
  EXPECT_FALSE(PlatformZone::locate("Nowhere/Atlantis").has_value());
  EXPECT_FALSE(PlatformZone::locate("").has_value());
}

TEST(TimeZones, TzNamingAZoneFile) {
  namespace fs = std::filesystem;
  const orvel_testing::TempDir tmp("orvel-time-test");
  const fs::path& dir = tmp.path();
  const fs::path link = dir / "localtime";
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", link);

  struct Case {
    const char* name;
    std::string tz;
    int32_t offset_s;
  };
  const std::vector<Case> cases = {
      {"a file in the zoneinfo tree", "/usr/share/zoneinfo/America/New_York", -14'400},
      {"the same after a colon", ":/usr/share/zoneinfo/America/New_York", -14'400},
      {"a link elsewhere into the tree", link.string(), 32'400},
      {"a link after a colon", ":" + link.string(), 32'400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz.c_str());
    EXPECT_EQ(LocalClock::system(1'721'044'800'000).offset_s, c.offset_s);
  }
}

TEST(TimeZones, WithoutTzTheMachineZoneIsUsed) {
  ScopedTz tz(nullptr);
  ASSERT_EQ(std::getenv("TZ"), nullptr);
  // Whatever the machine says, each answer is stable and consistent.
  const PlatformZone z = zone();
  EXPECT_EQ(zone(), z);
  const LocalClock clock = LocalClock::system(1'721'044'800'000);
  EXPECT_EQ(clock.offset_s, z.offset_at(1'721'044'800, 0));
}

TEST(TimeZones, ASystemClockFollowsAChangeOfZone) {
  ScopedTz tz("America/New_York");
  const LocalClock clock = LocalClock::system(1'721'044'800'000);
  EXPECT_EQ(clock.offset_ms(1'721'044'800'000), -14'400'000);
  ::setenv("TZ", "Europe/London", 1);
  EXPECT_EQ(clock.offset_ms(1'721'044'800'000), 3'600'000);
  EXPECT_EQ(clock.offset_s, -14'400);  // kept from when it was made
  ::setenv("TZ", "America/New_York", 1);
  EXPECT_EQ(clock.offset_ms(1'721'044'800'000), -14'400'000);
}

TEST(TimeZones, ZoneOverrideWinsOverTz) {
  ScopedTz tz("America/New_York");
  {
    ScopedZoneOverride over(PlatformZone::locate("Asia/Tokyo"));
    ASSERT_TRUE(ZONE.get().has_value());
    EXPECT_EQ(zone().name(), "Asia/Tokyo");
    EXPECT_EQ(LocalClock::system(0).offset_s, 32'400);
  }
  {
    ScopedZoneOverride over(PlatformZone{});
    EXPECT_EQ(LocalClock::system(1'721'044'800'000).offset_s, 0);
  }
  EXPECT_FALSE(ZONE.get().has_value());
  EXPECT_EQ(zone().name(), "America/New_York");
}

TEST(LocalClock, PinnedNow) {
  {
    ScopedNow pinned(1'700'000'000'000, true);
    EXPECT_EQ(now_ms(), 1'700'000'000'000);
    ScopedTz tz("America/New_York");
    const LocalClock clock = LocalClock::now();
    EXPECT_EQ(clock, (LocalClock{1'700'000'000'000, -18'000, Zone::System{}, true}));
  }
  {
    ScopedNow pinned(-5, false);
    EXPECT_EQ(now_ms(), -5);  // a pinned time is taken as it is
  }
  EXPECT_EQ(NOW.load(), UNPINNED);
  EXPECT_FALSE(HOUR12.load());
  // Unpinned, the wall clock: some time after this code was written.
  EXPECT_GT(now_ms(), 1'700'000'000'000);
  EXPECT_GE(LocalClock::now().now_ms, 1'700'000'000'000);
  EXPECT_FALSE(LocalClock::now().hour12);
}

TEST(LocalClock, ZoneDefaultsToSystem) {
  EXPECT_EQ(Zone{}, Zone{Zone::System{}});
  EXPECT_NE(Zone{Zone::Fixed{0}}, Zone{});
  EXPECT_EQ(Zone{Zone::Fixed{7'200}}, Zone{Zone::Fixed{7'200}});
  EXPECT_EQ(LocalClock{}.zone, Zone{});
}

TEST(TimeZones, ConcurrentReadersAndOverrides) {
  ScopedTz tz("Europe/London");
  const std::optional<PlatformZone> saved = ZONE.get();
  const auto tokyo = PlatformZone::locate("Asia/Tokyo");
  ASSERT_TRUE(tokyo.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      const LocalClock clock = system_clock_at(0, 0);
      for (int i = 0; i < 2'000; ++i) {
        const int64_t off = clock.offset_ms(1'721'044'800'000);
        EXPECT_TRUE(off == 3'600'000 || off == 32'400'000) << off;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2'000; ++i) ZONE.set(i % 2 == 0 ? tokyo : std::nullopt);
  });
  for (auto& th : threads) th.join();
  ZONE.set(saved);
}

}  // namespace
}  // namespace orvel_core::time
