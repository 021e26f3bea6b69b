#include "orvel_mail/calendar_zones.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "orvel_mail/calendar.hpp"
#include "orvel_testing/servers.hpp"

namespace orvel_mail::invite {
namespace calendar_zones_test {

// A VTIMEZONE text read the simple way: one property per line, no
// parameters, lines separated by LF.
RawZone raw_zone(std::string_view text) {
  RawZone z;
  std::optional<RawObs> obs;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line == "BEGIN:VTIMEZONE" || line == "END:VTIMEZONE") continue;
    if (line == "BEGIN:STANDARD" || line == "BEGIN:DAYLIGHT") {
      obs.emplace();
      obs->daylight = line == "BEGIN:DAYLIGHT";
      continue;
    }
    if (line == "END:STANDARD" || line == "END:DAYLIGHT") {
      z.observances.push_back(std::move(*obs));
      obs.reset();
      continue;
    }
    const auto colon = line.find(':');
    Prop p{line.substr(0, colon), {}, line.substr(colon + 1)};
    if (obs) {
      obs->lines.push_back(line);
      obs->props.push_back(std::move(p));
    } else {
      if (p.name == "TZID") z.tzid = p.value;
      z.lines.push_back(line);
    }
  }
  return z;
}

Zones zones_of(std::initializer_list<std::string_view> texts) {
  Zones set;
  for (auto t : texts) set.zones.push_back(Zone::from_raw(raw_zone(t)));
  return set;
}

std::int64_t at(std::string_view civil) { return parse_civil(civil)->local_seconds(); }

ZoneRef named(std::string name) { return ZoneRef{ZoneRef::Named{std::move(name)}}; }

constexpr std::string_view kCentralEurope =
    "BEGIN:VTIMEZONE\nTZID:W. Europe Standard Time\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nDTSTART:19810329T020000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nDTSTART:19961027T030000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\nEND:VTIMEZONE";

// The eastern United States, whose rules changed in 2007.
constexpr std::string_view kEastern =
    "BEGIN:VTIMEZONE\nTZID:Eastern Time (US & Canada)\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nDTSTART:19870405T020000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\nEND:DAYLIGHT\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nDTSTART:19871025T020000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nDTSTART:20070311T020000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nDTSTART:20071104T020000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE";

constexpr std::string_view kSydney =
    "BEGIN:VTIMEZONE\nTZID:AUS Eastern Standard Time\n"
    "BEGIN:STANDARD\nDTSTART:20080406T030000\nTZOFFSETFROM:+1100\nTZOFFSETTO:+1000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:20081005T020000\nTZOFFSETFROM:+1000\nTZOFFSETTO:+1100\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\nEND:DAYLIGHT\nEND:VTIMEZONE";

// Half an hour off the hour, in the southern hemisphere.
constexpr std::string_view kAdelaide =
    "BEGIN:VTIMEZONE\nTZID:Cen. Australia Standard Time\n"
    "BEGIN:STANDARD\nDTSTART:20080406T030000\nTZOFFSETFROM:+1030\nTZOFFSETTO:+0930\n"
    "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:20081005T020000\nTZOFFSETFROM:+0930\nTZOFFSETTO:+1030\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\nEND:DAYLIGHT\nEND:VTIMEZONE";

constexpr std::string_view kIndia =
    "BEGIN:VTIMEZONE\nTZID:India Standard Time\n"
    "BEGIN:STANDARD\nDTSTART:16010101T000000\nTZOFFSETFROM:+0530\nTZOFFSETTO:+0530\nEND:STANDARD\n"
    "END:VTIMEZONE";

// Brazil's last years of summer time, each change listed by date.
constexpr std::string_view kBrasilia =
    "BEGIN:VTIMEZONE\nTZID:E. South America Standard Time\n"
    "BEGIN:STANDARD\nTZOFFSETFROM:-0200\nTZOFFSETTO:-0300\nDTSTART:20110220T000000\n"
    "RDATE:20120226T000000,20130217T000000,20140216T000000\n"
    "RDATE:20150222T000000,20160221T000000,20170219T000000,20180218T000000,20190217T000000\n"
    "END:STANDARD\n"
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:-0300\nTZOFFSETTO:-0200\nDTSTART:20111016T000000\n"
    "RDATE:20121021T000000,20131020T000000,20141019T000000,20151018T000000\n"
    "RDATE:20161016T000000,20171015T000000,20181104T000000\n"
    "END:DAYLIGHT\nEND:VTIMEZONE";

struct Reference {
  std::string tzid;      // as the calendar names it
  std::string database;  // the same zone in the zone database
  std::vector<std::int64_t> years;
};

// The system's zone database, read by Python's zoneinfo. Each query line is
// "kind zone value"; the answer is one line of numbers per query:
//   c zone year   the UTC seconds at which the zone's offset changes that year
//   i zone t      the offset at the UTC instant t
//   l zone t      the offset of the wall time t (seconds of the civil value
//                 read as UTC), taken as its first occurrence
std::vector<std::vector<std::int64_t>> zone_database(const std::string& queries) {
  static constexpr std::string_view kScript = R"(
import sys
from datetime import datetime, timezone, timedelta
from zoneinfo import ZoneInfo
zones = {}
epoch = datetime(1970, 1, 1)
def at(tz, t):
    return int(datetime.fromtimestamp(t, timezone.utc).astimezone(tz).utcoffset().total_seconds())
out = []
for line in sys.stdin:
    kind, name, value = line.split()
    tz = zones.setdefault(name, ZoneInfo(name))
    value = int(value)
    if kind == 'c':
        start = int((datetime(value, 1, 1) - epoch).total_seconds())
        end = int((datetime(value + 1, 1, 1) - epoch).total_seconds())
        changes = [t for t in range(start, end, 1800) if at(tz, t) != at(tz, t - 1800)]
        out.append(' '.join(str(t) for t in changes) or '-')
    elif kind == 'i':
        out.append(str(at(tz, value)))
    else:
        local = (epoch + timedelta(seconds=value)).replace(tzinfo=tz, fold=0)
        out.append(str(int(local.utcoffset().total_seconds())))
print('\n'.join(out))
)";
  auto ran = orvel_testing::run_program({"/usr/bin/python3", "-c", std::string(kScript)}, queries);
  std::vector<std::vector<std::int64_t>> answers;
  if (ran.status != 0) return answers;
  std::istringstream in(ran.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::int64_t> numbers;
    std::istringstream words(line);
    std::int64_t v = 0;
    while (words >> v) numbers.push_back(v);
    answers.push_back(std::move(numbers));
  }
  return answers;
}

TEST(CalendarZones, OffsetsAgreeWithTheZoneDatabase) {
  const std::vector<Reference> refs = {
      {"W. Europe Standard Time", "Europe/Berlin", {1999, 2024}},
      {"Eastern Time (US & Canada)", "America/New_York", {1990, 2006, 2007, 2025}},
      {"AUS Eastern Standard Time", "Australia/Sydney", {2009, 2024}},
      {"Cen. Australia Standard Time", "Australia/Adelaide", {2010, 2025}},
      {"India Standard Time", "Asia/Kolkata", {2000, 2024}},
      {"E. South America Standard Time", "America/Sao_Paulo", {2011, 2014, 2018, 2019, 2021}},
      // Not defined by the calendar: found in the database through its last parts.
      {"/Olson_1/Extra/America/Chicago", "America/Chicago", {2024}},
  };
  Zones zones = zones_of({kCentralEurope, kEastern, kSydney, kAdelaide, kIndia, kBrasilia});

  // First where the database says each zone changes in each year.
  std::string ask;
  for (const auto& r : refs)
    for (std::int64_t year : r.years) ask += "c " + r.database + " " + std::to_string(year) + "\n";
  const auto changes = zone_database(ask);
  ASSERT_FALSE(changes.empty()) << "python3 with zoneinfo did not answer";

  // Then every six hours of each year, and densely around each change: the
  // instants and wall times every half hour and the second before each.
  struct Query {
    std::size_t ref;
    bool instant;  // else a wall time
    std::int64_t seconds;
  };
  std::vector<Query> queries;
  std::string text;
  auto add = [&](std::size_t r, bool instant, std::int64_t s) {
    queries.push_back({r, instant, s});
    text += std::string(instant ? "i " : "l ") + refs[r].database + " " + std::to_string(s) + "\n";
  };
  std::size_t asked = 0;
  std::size_t change_count = 0;
  for (std::size_t r = 0; r < refs.size(); ++r) {
    for (std::int64_t year : refs[r].years) {
      ASSERT_LT(asked, changes.size());
      const auto& year_changes = changes[asked++];
      change_count += year_changes.size();
      const std::int64_t from = Civil{year, 1, 1}.local_seconds();
      const std::int64_t to = Civil{year + 1, 1, 1}.local_seconds();
      for (std::int64_t s = from; s < to; s += 6 * 3600) {
        add(r, true, s);
        add(r, false, s);
      }
      for (std::int64_t t : year_changes) {
        for (std::int64_t s = t - 4 * 3600; s <= t + 4 * 3600; s += 1800) {
          add(r, true, s);
          add(r, true, s - 1);
          // Wall times a day either side cover the change for any offset.
          for (std::int64_t d : {std::int64_t{-14 * 3600}, std::int64_t{0}, std::int64_t{14 * 3600}}) {
            add(r, false, s + d);
            add(r, false, s + d - 1);
          }
        }
      }
    }
  }
  // Summer time comes and goes in every zone and year asked but three.
  EXPECT_EQ(change_count, 2 * 14u + 1u);
  const auto expected = zone_database(text);
  ASSERT_EQ(expected.size(), queries.size()) << "python3 with zoneinfo did not answer";
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto& q = queries[i];
    ASSERT_EQ(expected[i].size(), 1u);
    const ZoneRef ref = named(refs[q.ref].tzid);
    std::int64_t offset = 0;
    if (q.instant) {
      offset = zones.offset_at(ref, q.seconds);
    } else {
      const auto utc = zones.utc_of(ref, q.seconds);
      ASSERT_TRUE(utc);
      offset = q.seconds - *utc;
    }
    if (offset != expected[i][0] && ++wrong <= 10) {
      ADD_FAILURE() << refs[q.ref].tzid << (q.instant ? " at instant " : " at wall time ")
                    << civil_of(q.seconds).wall(false) << ": " << offset << " but the database says "
                    << expected[i][0];
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(CalendarZones, ReadFromACalendarText) {
  // The same zones, read by the reader from a calendar and used for an event.
  const std::string text = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n" + std::string(kSydney) +
                           "\nBEGIN:VEVENT\r\nUID:u\r\n"
                           "DTSTART;TZID=AUS Eastern Standard Time:20250101T093000\r\n"
                           "DTEND;TZID=AUS Eastern Standard Time:20250701T093000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto parsed = parse(text);
  ASSERT_EQ(parsed.invitations.size(), 1u);
  const auto& inv = parsed.invitations[0];
  EXPECT_EQ(inv.start->utc_ms, (at("20250101T093000") - 11 * 3600) * 1000);
  EXPECT_EQ(inv.end->utc_ms, (at("20250701T093000") - 10 * 3600) * 1000);
  ASSERT_EQ(inv.vtimezones.size(), 1u);
  EXPECT_EQ(inv.vtimezones[0], kSydney);
}

constexpr std::string_view kDaylightPart =
    "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nDTSTART:19700329T020000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n";
constexpr std::string_view kStandardPart =
    "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nDTSTART:19701025T030000\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\n";

std::string zone_text(std::string_view tzid, std::string_view parts) {
  return "BEGIN:VTIMEZONE\nTZID:" + std::string(tzid) + "\n" + std::string(parts) + "END:VTIMEZONE";
}

TEST(CalendarZones, SkippedAndRepeatedWallTimes) {
  const std::string text = zone_text("Office", std::string(kDaylightPart) + std::string(kStandardPart));
  Zones zones = zones_of({text});
  struct Case {
    std::string local;
    std::string utc;
  };
  const std::vector<Case> cases = {
      {"20250330T023000", "20250330T013000"},  // skipped: on the old offset, after the change
      {"20250330T033000", "20250330T013000"},
      {"20250330T015959", "20250330T005959"},
      {"20251026T023000", "20251026T003000"},  // twice: the earlier instant
      {"20251026T033000", "20251026T023000"},
      {"20250115T120000", "20250115T110000"},
      {"20250715T120000", "20250715T100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(zones.utc_of(named("Office"), at(c.local)), std::optional<std::int64_t>(at(c.utc)));
  }
  // Names differing in letter case find the definition; the cache keeps both.
  EXPECT_EQ(zones.utc_of(named("OFFICE"), at("20250715T120000")), std::optional<std::int64_t>(at("20250715T100000")));
  EXPECT_EQ(zones.cache.size(), 2u);
}

TEST(CalendarZones, RulesTheEngineCannotFollowChangeOnlyAtTheirOnsets) {
  for (std::string_view rule : {"FREQ=MONTHLY;BYMONTH=3;BYDAY=-1SU", "FREQ=YEARLY;BYMONTH=3;BYDAY=SU,MO",
                                "FREQ=YEARLY;BYMONTH=3,10;BYDAY=-1SU", "FREQ=YEARLY;BYMONTH=3;BYDAY=SU"}) {
    SCOPED_TRACE(rule);
    EXPECT_FALSE(tz_rule(rule));
    const std::string parts =
        "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nDTSTART:19700329T020000\nRRULE:" + std::string(rule) +
        "\nEND:DAYLIGHT\n" + std::string(kStandardPart);
    Zones zones = zones_of({zone_text("Z", parts)});
    ASSERT_FALSE(zones.zones[0].observances[0].rule);
    // The standard part's rule still runs; in July the last change of the
    // year before was to standard time.
    EXPECT_EQ(zones.utc_of(named("Z"), at("20250715T120000")), std::optional<std::int64_t>(at("20250715T110000")));
  }
}

TEST(CalendarZones, RuleDays) {
  struct Case {
    std::string rule;
    std::string onset;
    std::int64_t year;
    std::vector<std::string> days;  // local dates and times of the changes within the year
  };
  const std::vector<Case> cases = {
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1", "20000229T020000", 2024, {"20240229T020000"}},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1", "20000229T020000", 2100, {"21000228T020000"}},
      {"FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=8,9,10,11,12,13,14;BYDAY=SU", "20000312T020000", 2025, {"20250309T020000"}},
      {"FREQ=YEARLY;BYMONTH=4;BYDAY=1SU", "20000402T020000", 2025, {"20250406T020000"}},
      {"FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "20001029T030000", 2025, {"20251026T030000"}},
      {"FREQ=YEARLY;BYDAY=2SU;BYMONTH=3", "20000312T020000", 2025, {"20250309T020000"}},
      {"FREQ=YEARLY", "20000315T020000", 2025, {"20250315T020000"}},
      {"FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=15", "20000115T020000", 2025, {"20250115T020000"}},
      // COUNT counts years from the onset's own.
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=1", "20250330T020000", 2026, {}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=1", "20250330T020000", 2025, {"20250330T020000", "20250330T020000"}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=2", "20250330T020000", 2026, {"20260329T020000"}},
      // UNTIL without Z is local time; an occurrence exactly at it still counts.
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20260329T020000", "20250330T020000", 2026, {"20260329T020000"}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20260329T015959", "20250330T020000", 2026, {}},
      // With Z it is compared with the instant (local minus +0100).
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20260329T010000Z", "20250330T020000", 2026, {"20260329T020000"}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20260329T005959Z", "20250330T020000", 2026, {}},
      // A fifth Sunday that a month lacks gives no change that year.
      {"FREQ=YEARLY;BYMONTH=2;BYDAY=5SU", "20000101T020000", 2025, {}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=5SU", "20000101T020000", 2025, {"20250330T020000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " in " + std::to_string(c.year));
    const auto rule = tz_rule(c.rule);
    ASSERT_TRUE(rule);
    Obs obs;
    obs.onset = parse_civil(c.onset);
    obs.rule = rule;
    obs.offset_from = 3600;
    obs.offset_to = 7200;
    std::vector<std::string> got;
    for (const auto& t : Zone::transitions({obs}, c.year)) {
      const auto local = civil_of(t.instant + t.from);
      if (local.year == c.year) got.push_back(compact(local));
    }
    EXPECT_EQ(got, c.days);
  }
}

TEST(CalendarZones, WhereANameResolves) {
  // A zone whose parts all lack DTSTART is asked of the database first.
  const std::string undated =
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nTZOFFSETFROM:+0000\nTZOFFSETTO:+0500\nEND:STANDARD\n"
      "END:VTIMEZONE";
  const std::string undated_unknown =
      "BEGIN:VTIMEZONE\nTZID:Nowhere Time\nBEGIN:STANDARD\nTZOFFSETTO:+0500\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nTZOFFSETTO:+0600\nEND:DAYLIGHT\nEND:VTIMEZONE";
  Zones zones = zones_of({undated, undated_unknown});
  auto kind = [&](std::string_view name) { return zones.cache[zones.resolve(name)].second.v.index(); };
  EXPECT_EQ(kind("Europe/Berlin"), 1u);
  EXPECT_EQ(zones.utc_of(named("Europe/Berlin"), at("20250715T120000")),
            std::optional<std::int64_t>(at("20250715T100000")));
  EXPECT_EQ(kind("Nowhere Time"), 2u);
  EXPECT_EQ(std::get<Resolved::Fixed>(zones.cache[zones.resolve("Nowhere Time")].second.v).offset, 5 * 3600);
  EXPECT_EQ(kind("/Olson_1/Extra/America/New_York"), 1u);
  EXPECT_EQ(zones.utc_of(named("/Olson_1/Extra/America/New_York"), at("20250115T120000")),
            std::optional<std::int64_t>(at("20250115T170000")));
  // A Windows display name that nothing defines is UTC, and never asked.
  EXPECT_EQ(kind("Pacific Standard Time"), 2u);
  EXPECT_EQ(zones.utc_of(named("Pacific Standard Time"), at("20250115T120000")),
            std::optional<std::int64_t>(at("20250115T120000")));
  for (std::string_view bad : {"../etc/passwd", "Europe/../Berlin"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kind(bad), 2u);
  }
  EXPECT_EQ(kind("UTC"), 1u);
}

TEST(CalendarZones, TheCacheStaysBounded) {
  Zones zones;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "Zone " + std::to_string(i);
    const auto at_index = zones.resolve(name);
    ASSERT_LT(at_index, zones.cache.size());
    EXPECT_EQ(zones.cache[at_index].first, name);
    EXPECT_LE(zones.cache.size(), kMaxZoneCache);
  }
  // With 64 or more entries, names are no longer asked of the database.
  Zones full;
  for (int i = 0; i < 64; ++i) full.resolve("Zone " + std::to_string(i));
  EXPECT_EQ(full.cache[full.resolve("Europe/Berlin")].second.v.index(), 2u);
}

TEST(CalendarZones, ReadingTimes) {
  Zones zones = zones_of({zone_text("Office", std::string(kDaylightPart) + std::string(kStandardPart))});
  auto time = [&](std::string line) -> std::optional<TimeRead> {
    const auto colon = line.find(':');
    Prop p;
    p.name = "DTSTART";
    std::string head = line.substr(0, colon);
    p.value = line.substr(colon + 1);
    std::size_t at_param = 0;
    while (at_param < head.size()) {
      const auto semi = head.find(';', at_param);
      const auto part = head.substr(at_param, semi == std::string::npos ? std::string::npos : semi - at_param);
      const auto eq = part.find('=');
      p.params.emplace_back(part.substr(0, eq), part.substr(eq + 1));
      if (semi == std::string::npos) break;
      at_param = semi + 1;
    }
    return zones.time(p);
  };
  auto utc = time("TZID=Europe/Berlin:20250310T093000Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->when.zone, std::optional<std::string>("UTC"));
  EXPECT_EQ(utc->when.utc_ms, at("20250310T093000") * 1000);
  EXPECT_EQ(utc->when.wall, "2025-03-10T09:30");
  auto date = time("TZID=Office:20250310");
  ASSERT_TRUE(date);
  EXPECT_TRUE(date->when.date_only);
  EXPECT_FALSE(date->when.floating);
  EXPECT_FALSE(date->when.zone);
  EXPECT_EQ(date->when.utc_ms, at("20250310") * 1000);
  EXPECT_EQ(date->when.wall, "2025-03-10");
  EXPECT_FALSE(time("VALUE=DATE:20250310T093000"));
  auto date_time_date = time("VALUE=DATE-TIME:20250310");
  ASSERT_TRUE(date_time_date);
  EXPECT_TRUE(date_time_date->when.date_only);
  auto two = time("TZID=Office:20250310T093015,20250311T093000");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->when.wall, "2025-03-10T09:30:15");
  EXPECT_EQ(two->when.zone, std::optional<std::string>("Office"));
  EXPECT_EQ(two->when.utc_ms, (at("20250310T093015") - 3600) * 1000);
  auto floating = time("TZID= :20250310T093000");
  ASSERT_TRUE(floating);
  EXPECT_TRUE(floating->when.floating);
  EXPECT_FALSE(floating->when.zone);
  EXPECT_EQ(floating->when.utc_ms, at("20250310T093000") * 1000);
  EXPECT_FALSE(time("TZID=Office:2025031T093000"));
  // A database zone has no answer outside the years 1 to 9999; UTC does.
  EXPECT_FALSE(zones.utc_of(named("Europe/Berlin"), kLastSecond + 1));
  EXPECT_TRUE(zones.utc_of(ZoneRef{ZoneRef::Utc{}}, kLastSecond + 1));
}

TEST(CalendarZones, KeptText) {
  RawZone z;
  EXPECT_EQ(z.keep("TZID:A"), std::optional<std::string>("TZID:A"));
  EXPECT_EQ(z.keep("X-TAB:a\tb"), std::optional<std::string>("X-TAB:a\tb"));
  EXPECT_FALSE(z.keep("X-BAD:a\x01" "b"));
  EXPECT_FALSE(z.keepable);
  EXPECT_FALSE(z.keep("TZOFFSETTO:+0100"));
  RawZone c1;
  EXPECT_FALSE(c1.keep("X-C1:\xC2\x85"));

  // Exactly 32,768 bytes of lines are kept; one byte more is not.
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    RawZone big;
    big.tzid = "Big";
    const std::string line = "X-PAD:" + std::string(8192 - 6, 'p');
    for (int i = 0; i < 3; ++i) big.lines.push_back(*big.keep(line));
    const std::string last = "X-PAD:" + std::string(8192 - 6 + extra, 'p');
    if (auto kept = big.keep(last)) big.lines.push_back(*kept);
    const Zone zone = Zone::from_raw(std::move(big));
    EXPECT_EQ(zone.text.has_value(), extra == 0);
  }
  // A zone without a name keeps no text; every part is written out, even one
  // that gives no usable observance.
  RawZone parts;
  parts.tzid = "P";
  RawObs useless;
  useless.lines = {"TZOFFSETTO:bad"};
  useless.props = {Prop{"TZOFFSETTO", {}, "bad"}};
  parts.observances.push_back(useless);
  const Zone zone = Zone::from_raw(parts);
  EXPECT_TRUE(zone.observances.empty());
  EXPECT_EQ(zone.text, std::optional<std::string>(
                           "BEGIN:VTIMEZONE\nBEGIN:STANDARD\nTZOFFSETTO:bad\nEND:STANDARD\nEND:VTIMEZONE"));
  parts.tzid.clear();
  EXPECT_FALSE(Zone::from_raw(parts).text);
}

TEST(CalendarZones, ObservancesFromTheirProperties) {
  const std::string text =
      "BEGIN:VTIMEZONE\nTZID:T\n"
      "BEGIN:STANDARD\nTZOFFSETTO:+0100\nTZOFFSETTO:+0300\nDTSTART:20000101T000000Z\n"
      "RDATE:20010101T000000,bad,20020101/P1D\nRDATE:20030101\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nTZOFFSETTO:nope\nTZOFFSETFROM:+0100\nEND:DAYLIGHT\n"
      "BEGIN:DAYLIGHT\nTZOFFSETFROM:x\nTZOFFSETTO:+0200\nDTSTART:garbage\nEND:DAYLIGHT\n"
      "END:VTIMEZONE";
  const Zone zone = Zone::from_raw(raw_zone(text));
  ASSERT_EQ(zone.observances.size(), 2u);
  const Obs& standard = zone.observances[0];
  EXPECT_EQ(standard.offset_to, 3600);
  EXPECT_EQ(standard.offset_from, 3600);
  EXPECT_EQ(standard.onset, parse_civil("20000101T000000"));
  EXPECT_EQ(standard.rdates, (std::vector<std::int64_t>{at("20010101T000000"), at("20030101")}));
  const Obs& daylight = zone.observances[1];
  EXPECT_TRUE(daylight.daylight);
  EXPECT_EQ(daylight.offset_from, 7200);
  EXPECT_FALSE(daylight.onset);
  // A part without onset changes nothing, not even at its RDATEs.
  Obs no_onset = standard;
  no_onset.onset.reset();
  EXPECT_TRUE(Zone::transitions({no_onset}, 2001).empty());

  // At most 1,024 RDATE values for the whole zone.
  std::string many = "BEGIN:VTIMEZONE\nTZID:M\nBEGIN:STANDARD\nTZOFFSETTO:+0100\nDTSTART:20000101T000000\nRDATE:";
  for (int i = 0; i < 1100; ++i) many += std::string(i ? "," : "") + "20010101T000000";
  many += "\nEND:STANDARD\nBEGIN:DAYLIGHT\nTZOFFSETTO:+0100\nDTSTART:20000101T000000\nRDATE:20010101\n"
          "END:DAYLIGHT\nEND:VTIMEZONE";
  const Zone capped = Zone::from_raw(raw_zone(many));
  EXPECT_EQ(capped.observances[0].rdates.size(), kMaxZoneRdates);
  EXPECT_TRUE(capped.observances[1].rdates.empty());
}

TEST(CalendarZones, RuleReading) {
  const auto r = tz_rule(" freq = yearly ;bymonth= 3 ;BYDAY=-1su;UNTIL=20300101T000000z;COUNT=5;INTERVAL=2;X");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->month, std::optional<std::uint32_t>(3));
  EXPECT_EQ(r->day, (decltype(r->day))(YearRule::Nth{-1, 6}));
  ASSERT_TRUE(r->until);
  EXPECT_TRUE(r->until->utc);
  EXPECT_EQ(r->until->seconds, at("20300101T000000"));
  EXPECT_EQ(r->count, std::optional<std::uint32_t>(5));
  // Later parts override earlier ones.
  EXPECT_TRUE(tz_rule("FREQ=MONTHLY;FREQ=YEARLY"));
  EXPECT_FALSE(tz_rule("FREQ=YEARLY;FREQ=MONTHLY"));
  for (std::string_view bad : {"", "BYMONTH=3", "FREQ=YEARLY;BYMONTH=13", "FREQ=YEARLY;BYMONTH=+3",
                               "FREQ=YEARLY;COUNT=-1", "FREQ=YEARLY;UNTIL=2030", "FREQ=YEARLY;BYMONTHDAY=32",
                               "FREQ=YEARLY;BYMONTHDAY=1,2", "FREQ=YEARLY;BYDAY=1SU;BYMONTHDAY=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tz_rule(bad));
  }
  const auto md = tz_rule("FREQ=YEARLY;BYMONTHDAY=-1");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->day, (decltype(md->day))(YearRule::MonthDay{-1}));
  const auto list = tz_rule("FREQ=YEARLY;BYDAY=SU;BYMONTHDAY=8, 9,-1,x,10");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->day, (decltype(list->day))(YearRule::DaysOnWeekday{{8, 9, 10}, 6}));
  EXPECT_EQ(tz_rule("FREQ=YEARLY")->day, (decltype(list->day))(YearRule::StartDay{}));
}

}  // namespace calendar_zones_test
}  // namespace orvel_mail::invite
