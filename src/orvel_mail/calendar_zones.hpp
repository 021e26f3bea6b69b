#pragma once

// The calendar's own time-zone engine: the STANDARD and DAYLIGHT parts of a
// VTIMEZONE, with their onsets, RDATE lists and yearly rules, turned into
// offset changes near a year, and local times turned into instants. A name the
// calendar does not define usably is looked up in the platform's zone
// database, and at last given a fixed offset. One set lives for one reading
// of a calendar text, on the caller's thread.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel_core/time.hpp"
#include "orvel_mail/calendar_values.hpp"

namespace orvel_mail::invite {

// When in its year a yearly rule changes the offset.
struct YearRule {
  // The ordinal-th such weekday of the month, counted from the end when negative.
  struct Nth {
    std::int32_t ordinal = 1;
    std::uint32_t weekday = 0;
    bool operator==(const Nth&) const = default;
  };
  // That day of the month, counted from the end when negative.
  struct MonthDay {
    std::int32_t day = 1;
    bool operator==(const MonthDay&) const = default;
  };
  // The first listed day that falls on the weekday.
  struct DaysOnWeekday {
    std::vector<std::uint32_t> days;
    std::uint32_t weekday = 0;
    bool operator==(const DaysOnWeekday&) const = default;
  };
  // The onset's own day of the month.
  struct StartDay {
    bool operator==(const StartDay&) const = default;
  };

  std::optional<std::uint32_t> month;  // none: the onset's month
  std::variant<Nth, MonthDay, DaysOnWeekday, StartDay> day = StartDay{};
  std::optional<std::uint32_t> count;  // years from the onset's year
  struct Until {
    std::int64_t seconds = 0;  // local seconds of the value
    bool utc = false;
    bool operator==(const Until&) const = default;
  };
  std::optional<Until> until;
  bool operator==(const YearRule&) const = default;
};

// An RRULE value as a yearly rule; none for any form the engine cannot follow.
std::optional<YearRule> tz_rule(std::string_view value);

// One usable STANDARD or DAYLIGHT part.
struct Obs {
  std::optional<Civil> onset;
  std::optional<YearRule> rule;
  std::vector<std::int64_t> rdates;  // local seconds
  std::int32_t offset_from = 0;
  std::int32_t offset_to = 0;
  bool daylight = false;
  bool operator==(const Obs&) const = default;
};

inline constexpr std::size_t kMaxZoneRdates = 1024;

struct Transition {
  std::int64_t instant = 0;  // UTC seconds
  std::int32_t from = 0;
  std::int32_t to = 0;
  auto operator<=>(const Transition&) const = default;
};

struct Zone {
  std::string tzid;
  std::vector<Obs> observances;
  std::optional<std::string> text;  // the VTIMEZONE written out again, LF between lines

  static Zone from_raw(RawZone raw);
  // Every offset change that can matter for local times in `year`, sorted.
  static std::vector<Transition> transitions(const std::vector<Obs>& observances, std::int64_t year);
};

// How a zone name was resolved.
struct Resolved {
  struct Defined {
    std::size_t index = 0;  // into Zones::zones
  };
  struct Database {
    orvel_core::time::PlatformZone zone;
  };
  struct Fixed {
    std::int32_t offset = 0;
  };
  std::variant<Defined, Database, Fixed> v;
};

// The zone a time value is given in.
struct ZoneRef {
  struct Date {};
  struct Floating {};
  struct Utc {};
  struct Named {
    std::string tzid;
  };
  std::variant<Date, Floating, Utc, Named> v;
};

// A time property as read.
struct TimeRead {
  When when;
  Civil civil;
  ZoneRef ref;
};

inline constexpr std::size_t kMaxZones = 64;
inline constexpr std::size_t kMaxZoneCache = 128;
inline constexpr std::size_t kZoneCacheAsking = 64;

struct Zones {
  std::vector<Zone> zones;
  std::vector<std::pair<std::string, Resolved>> cache;

  // The first zone named exactly so, else the first named so in any ASCII case.
  static std::optional<std::size_t> find(const std::vector<Zone>& zones, std::string_view name);
  // The cache entry of the name, made when new; valid until the next call.
  std::size_t resolve(std::string_view name);
  // The UTC seconds of local seconds in a zone; none outside what can be told.
  std::optional<std::int64_t> utc_of(const ZoneRef& ref, std::int64_t local);
  // A DTSTART, DTEND, RECURRENCE-ID or like property read as a time.
  std::optional<TimeRead> time(const Prop& prop);
  // The offset east of UTC of a zone at a UTC instant.
  std::int32_t offset_at(const ZoneRef& ref, std::int64_t instant);
};

}  // namespace orvel_mail::invite
