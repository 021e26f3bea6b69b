// The local zone's offset read from its one zone file: the same answer as the
// zone database gives, for every zone of the system and for TZ values the
// database does not know.

#include "orvel_core/zone_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_core/time_testing.hpp"

namespace orvel_core::time {
namespace {

namespace fs = std::filesystem;
using testing::ScopedNoZoneOverride;
using testing::ScopedTz;
using testing::utc_ms;

// Instants before, between and after the transitions the files list, and at
// the ends of the range the database is asked about.
std::vector<int64_t> instants() {
  return {MIN_ZONED_MS,
          utc_ms(-5000, 6, 1),
          utc_ms(1800, 1, 1),
          utc_ms(1901, 12, 13, 20, 45),
          utc_ms(1945, 8, 15),
          utc_ms(1970, 1, 1),
          utc_ms(1996, 10, 27, 1, 30),
          utc_ms(2024, 1, 15, 12),
          utc_ms(2024, 3, 31, 1, 30),
          utc_ms(2024, 7, 15, 12),
          utc_ms(2037, 11, 1, 6),
          utc_ms(2038, 1, 19, 3, 14),
          utc_ms(2040, 3, 11, 7),
          utc_ms(2040, 7, 15, 12),
          utc_ms(2040, 12, 15, 12),
          utc_ms(2100, 7, 15, 12),
          utc_ms(9999, 6, 1),
          MAX_ZONED_MS};
}

// The database's offset for the machine's zone as TZ now names it.
int32_t database_offset(int64_t ms) { return zone().offset_at(ms / 1000 - (ms % 1000 < 0 ? 1 : 0), 0); }

void expect_database_offsets(const std::string& what) {
  for (const int64_t ms : instants()) {
    SCOPED_TRACE(what + " at " + std::to_string(ms));
    const int32_t expected = database_offset(ms);
    EXPECT_EQ(LocalClock::system(ms).offset_s, expected);
    EXPECT_EQ(LocalClock::system(0).offset_ms(ms), int64_t{expected} * 1000);
  }
}

TEST(LocalZoneFile, OffsetsForTzValuesAreTheDatabases) {
  const ScopedNoZoneOverride no_override;
  const std::vector<const char*> values = {
      nullptr,  // the machine's /etc/localtime
      "UTC",
      "Etc/UTC",
      "",
      ":",
      "Europe/London",
      ":Europe/London",
      "America/New_York",
      "Australia/Lord_Howe",
      "Asia/Kolkata",
      "Pacific/Chatham",
      "Africa/Casablanca",
      "EST5EDT",
      "Etc/GMT-3",
      "Etc/GMT+10",
      "UTC+3",
      "<+0330>-3:30",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "Nowhere/Atlantis",
      "Europe",
      "Europe/",
      "Europe//London",
      "./Europe/London",
      "../zoneinfo/Europe/London",
      "posixrules",
      "posix/Europe/London",
      "right/Europe/London",
      "Factory",
      "zone.tab",
      "tzdata.zi",
      "localtime",
      "/usr/share/zoneinfo/Asia/Tokyo",
      ":/usr/share/zoneinfo/America/Sao_Paulo",
      "/usr/share/zoneinfo/posix/Asia/Tokyo",
      "/usr/share/zoneinfo/../zoneinfo/Europe/Paris",
      "/nowhere/zoneinfo/Atlantis",
      "/dev/null",
      "/etc/localtime",
  };
  for (const char* value : values) {
    const ScopedTz tz(value);
    expect_database_offsets(value == nullptr ? std::string("TZ unset") : "TZ=" + std::string(value));
  }
  using Kind = detail::FoundZone::Kind;
  EXPECT_EQ(detail::named_zone("Europe/London").kind, Kind::File);
  EXPECT_EQ(detail::named_zone("Nowhere/Atlantis").kind, Kind::Missing);
  EXPECT_EQ(detail::named_zone("Europe").kind, Kind::Missing);
  EXPECT_EQ(detail::named_zone("posix/Europe/London").kind, Kind::Missing);
  EXPECT_EQ(detail::named_zone("../zoneinfo/Europe/London").kind, Kind::Missing);
}

TEST(LocalZoneFile, EveryZoneOfTheSystemGivesTheDatabasesOffsets) {
  const ScopedNoZoneOverride no_override;
  const fs::path root = "/usr/share/zoneinfo";
  std::error_code ec;
  size_t zones = 0;
  size_t read_alone = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) continue;
    const std::string name = it->path().lexically_relative(root).string();
    const ScopedTz tz(name.c_str());
    expect_database_offsets("TZ=" + name);
    ++zones;
    if (detail::named_zone(name).kind == detail::FoundZone::Kind::File) ++read_alone;
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(zones, 300U);
  // Most are read from their file alone, not through the database.
  EXPECT_GT(read_alone, 300U);
}

// TZif data of version 2 with the given 64-bit transitions, types
// (offset, daylight saving) and footer.
std::string tzif(const std::vector<std::pair<int64_t, uint8_t>>& transitions,
                 const std::vector<std::pair<int32_t, bool>>& types, const std::string& footer,
                 uint32_t leaps = 0) {
  const auto be = [](std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  };
  const std::string chars = "AAA";
  std::string out;
  // An empty first block, as the version 2 format allows.
  out += "TZif2";
  out.append(15, '\0');
  for (int i = 0; i < 4; ++i) be(out, 0, 4);
  be(out, 1, 4);  // one type
  be(out, 0, 4);  // no characters
  out.append(6, '\0');
  out += "TZif2";
  out.append(15, '\0');
  be(out, 0, 4);
  be(out, 0, 4);
  be(out, leaps, 4);
  be(out, transitions.size(), 4);
  be(out, types.size(), 4);
  be(out, chars.size() + 1, 4);
  for (const auto& [at, type] : transitions) be(out, static_cast<uint64_t>(at), 8);
  for (const auto& [at, type] : transitions) out.push_back(static_cast<char>(type));
  for (const auto& [offset, dst] : types) {
    be(out, static_cast<uint32_t>(offset), 4);
    out.push_back(dst ? 1 : 0);
    out.push_back(0);
  }
  out += chars;
  out.push_back('\0');
  out.append(size_t{12} * leaps, '\0');  // each leap second's time and count
  out += "\n" + footer + "\n";
  return out;
}

TEST(LocalZoneFile, TransitionsAsTheLibraryKeepsThem) {
  // Before the first transition the first standard-time type holds; a
  // transition to an equal type is dropped; past the last one the footer's
  // daylight-saving rule goes on.
  const std::string data = tzif({{0, 0}, {1000, 2}, {2000, 1}, {3000, 0}},
                                {{7200, true}, {3600, false}, {3600, false}}, "CET-1CEST,M3.5.0,M10.5.0/3");
  const auto zone = detail::parse_zone_file(data);
  ASSERT_TRUE(zone);
  // The far-past start on type 1, then 0 (type 0), 1000 (type 2, equal to
  // type 1) and 3000 (type 0); the change at 2000 from type 2 to type 1 is none.
  ASSERT_EQ(zone->at.size(), 4U);
  EXPECT_LT(zone->at[0], MIN_ZONED_MS / 1000);
  EXPECT_EQ(zone->at[1], 0);
  EXPECT_EQ(zone->at[2], 1000);
  EXPECT_EQ(zone->at[3], 3000);
  EXPECT_EQ(zone->footer, "CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    int64_t seconds;
    int32_t offset;
  };
  const std::vector<Case> cases = {
      {-100, 3600}, {0, 7200}, {999, 7200}, {1000, 3600}, {2500, 3600},
      {utc_ms(2040, 7, 15) / 1000, 7200}, {utc_ms(2040, 1, 15) / 1000, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(detail::zone_file_offset(*zone, c.seconds), c.offset);
  }
  EXPECT_EQ(detail::zone_file_offset(detail::zero_zone(), 1'700'000'000), 0);
}

TEST(LocalZoneFile, DataTheLibraryMightReadOtherwiseIsLeftToIt) {
  const std::string good = tzif({{0, 0}}, {{3600, false}}, "");
  ASSERT_TRUE(detail::parse_zone_file(good));
  std::string other_version = good;
  other_version[4] = '1';
  std::string bad_index = tzif({{0, 3}}, {{3600, false}}, "");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"text", "Europe/London\n"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 44)},
      {"unknown version", other_version},
      {"leap seconds", tzif({{0, 0}}, {{0, false}}, "", 2)},
      {"no types", tzif({}, {}, "")},
      {"a type index out of range", bad_index},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(detail::parse_zone_file(data));
  }
}

}  // namespace
}  // namespace orvel_core::time
