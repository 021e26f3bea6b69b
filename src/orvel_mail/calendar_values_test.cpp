#include "orvel_mail/calendar_values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_mail::invite {
namespace calendar_values_test {

using namespace std::string_view_literals;

TEST(CalendarValues, Clean) {
  EXPECT_EQ(clean("a\rb\0c\x1b" "d\x7f" "e\xC2\x85" "f\tg\nh"sv), "abcdef\tg\nh");
  EXPECT_EQ(clean("plain text, \xC2\xA0kept"), "plain text, \xC2\xA0kept");
  EXPECT_EQ(clean("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

TEST(CalendarValues, Unescape) {
  EXPECT_EQ(unescape("a\\nb\\Nc\\,d\\;e\\\\f\\"), "a\nb\nc,d;e\\f");
  EXPECT_EQ(unescape("x\\qy"), "xqy");
  EXPECT_EQ(unescape("cr\rtab\tend"), "crtab\tend");
  EXPECT_EQ(unescape("\\\r"), "");
}

TEST(CalendarValues, Numbers) {
  EXPECT_EQ(digits("4294967295"), std::optional<std::uint32_t>(4'294'967'295u));
  for (std::string_view bad : {"4294967296", "+5", "", " 5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(digits(bad));
  }
  EXPECT_TRUE(single_int(std::nullopt).absent());
  EXPECT_EQ(single_int(" 12 ").value, std::optional<std::int32_t>(12));
  EXPECT_EQ(single_int("+12").value, std::optional<std::int32_t>(12));
  EXPECT_EQ(single_int("-1").value, std::optional<std::int32_t>(-1));
  EXPECT_EQ(single_int("-2147483648").value, std::optional<std::int32_t>(-2'147'483'647 - 1));
  for (std::string_view bad : {"-", "1.5", "2147483648", "", "+", "+-1x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(single_int(bad).invalid);
  }
  EXPECT_EQ(single_int("+-1").value, std::optional<std::int32_t>(-1));
  EXPECT_EQ(single_int("++1").value, std::optional<std::int32_t>(1));
}

TEST(CalendarValues, CivilTimes) {
  struct Case {
    std::string text;
    std::optional<Civil> civil;
  };
  const std::vector<Case> cases = {
      {"20240229", Civil{2024, 2, 29, 0, 0, 0, true}},
      {"20230229", std::nullopt},
      {"00010101", Civil{1, 1, 1, 0, 0, 0, true}},
      {"00000101", std::nullopt},
      {"20250310T093060", Civil{2025, 3, 10, 9, 30, 59, false}},
      {"20250310t093000", Civil{2025, 3, 10, 9, 30, 0, false}},
      {"20250310T240000", std::nullopt},
      {"20250310T093000Z", std::nullopt},
      {"2025031", std::nullopt},
      {"20250431", std::nullopt},
      {"20251301", std::nullopt},
      {"20250310X093000", std::nullopt},
      {"2025-3-10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_civil(c.text), c.civil);
  }
  const Civil t{2025, 3, 10, 9, 30, 0, false};
  EXPECT_EQ(t.wall(false), "2025-03-10T09:30");
  EXPECT_EQ((Civil{2025, 3, 10, 9, 30, 15, false}.wall(false)), "2025-03-10T09:30:15");
  EXPECT_EQ(t.wall(true), "2025-03-10");
  EXPECT_EQ(compact(t), "20250310T093000");
  EXPECT_EQ((compact(Civil{1, 1, 1, 0, 0, 0, false})), "00010101T000000");
  EXPECT_EQ(t.weekday(), 0u);                                    // a Monday
  EXPECT_EQ((Civil{1970, 1, 1, 0, 0, 0, true}.weekday()), 3u);  // a Thursday
  EXPECT_EQ((Civil{1969, 12, 28, 0, 0, 0, true}.weekday()), 6u);
  for (std::int64_t s : {kFirstSecond, std::int64_t{-1}, std::int64_t{0}, std::int64_t{951'782'400}, kLastSecond}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(civil_of(s).local_seconds(), s);
  }
  EXPECT_EQ(compact(civil_of(kFirstSecond)), "00010101T000000");
  EXPECT_EQ(compact(civil_of(kLastSecond)), "99991231T235959");
}

TEST(CalendarValues, Offsets) {
  EXPECT_EQ(parse_offset("+0530"), std::optional<std::int32_t>(19'800));
  EXPECT_EQ(parse_offset("-0800"), std::optional<std::int32_t>(-28'800));
  EXPECT_EQ(parse_offset("+053030"), std::optional<std::int32_t>(19'830));
  EXPECT_EQ(parse_offset(" -0000 "), std::optional<std::int32_t>(0));
  for (std::string_view bad : {"+2400", "+0560", "+05", "0530", "+05306", "+053060", "+05a0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_offset(bad));
  }
}

TEST(CalendarValues, Mailto) {
  EXPECT_EQ(strip_mailto("  MAILTO: ann@example.org "), "ann@example.org");
  EXPECT_EQ(strip_mailto(" ann@example.org "), "ann@example.org");
  EXPECT_EQ(cal_address("ann@example.org"), std::optional<std::string>("mailto:ann@example.org"));
  EXPECT_EQ(cal_address("urn:uuid:1"), std::optional<std::string>("urn:uuid:1"));
  EXPECT_FALSE(cal_address(""));
  EXPECT_FALSE(cal_address("a\nb@example.org"));
  EXPECT_FALSE(cal_address("a\xC2\x85" "b@example.org"));
}

TEST(CalendarValues, Weekdays) {
  EXPECT_EQ(byday("MO"), std::optional<ByDay>(ByDay{std::nullopt, 0}));
  EXPECT_EQ(byday("-1SU"), std::optional<ByDay>(ByDay{-1, 6}));
  EXPECT_EQ(byday(" +2tu "), std::optional<ByDay>(ByDay{2, 1}));
  EXPECT_EQ(byday("53FR"), std::optional<ByDay>(ByDay{53, 4}));
  for (std::string_view bad : {"0MO", "54MO", "+MO", "-MO", "M\xC3\x96", "X", "XX", "1.5MO"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(byday(bad));
  }
  EXPECT_EQ(plain_days("WE,MO,WE"), std::optional<std::vector<std::uint32_t>>({0, 2}));
  EXPECT_FALSE(plain_days("MO,1TU"));
  EXPECT_FALSE(plain_days(""));
  EXPECT_FALSE(plain_days("MO,"));
}

TEST(CalendarValues, TimeValues) {
  auto when = [](std::string wall, std::optional<std::string> zone, bool floating, bool date_only,
                 std::int64_t utc_ms = 0) { return When{utc_ms, std::move(zone), std::move(wall), floating, date_only}; };
  EXPECT_EQ(time_value(when("2025-03-01", std::nullopt, false, true)),
            std::optional<std::string>(";VALUE=DATE:20250301"));
  EXPECT_EQ(time_value(when("2025-03-01T09:30", "Zone: One", false, false)),
            std::optional<std::string>(";TZID=\"Zone: One\":20250301T093000"));
  EXPECT_EQ(time_value(when("2025-03-01T09:30:15", "Europe/Berlin", false, false)),
            std::optional<std::string>(";TZID=Europe/Berlin:20250301T093015"));
  EXPECT_EQ(time_value(when("2025-03-01T09:30", std::nullopt, true, false)),
            std::optional<std::string>(":20250301T093000"));
  // UTC is written from the instant, not the wall text.
  EXPECT_EQ(time_value(when("2025-03-01T09:30", "utc", false, false, -1)),
            std::optional<std::string>(":19691231T235959Z"));
  EXPECT_FALSE(time_value(when("2025-03-01T09:30", "UTC", false, false, (kLastSecond + 1) * 1000)));
  EXPECT_FALSE(time_value(when("2025-03-01T09:30", "Bad\"Zone", false, false)));
  EXPECT_FALSE(time_value(when("2025-03-01T09:30", "Bad\x01Zone", false, false)));
  for (std::string_view bad : {"2025-02-30", "2025/03/01", "2025-03-01 09:30", "2025-03-01T09-30", "2025-03-01T9:30"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(time_value(when(std::string(bad), std::nullopt, true, false)));
  }
}

TEST(CalendarValues, Escape) {
  EXPECT_EQ(escape("a,b;c\\d\ne\tf\rg:h\"i"), "a\\,b\\;c\\\\d\\ne" "fg:h\"i");
  EXPECT_EQ(escape("x\xC2\x85y\xC2\xA0"), "xy\xC2\xA0");
}

}  // namespace calendar_values_test
}  // namespace orvel_mail::invite
