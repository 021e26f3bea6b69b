#pragma once

// The one clock of the program: instants (signed milliseconds since
// 1970-01-01T00:00:00Z), local civil time, and the machine's time zone.
// Every operation here may be called from any thread and none fails.

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel_core/json/describe.hpp"

namespace date {
class time_zone;
}

namespace orvel_core::time {

// The instants for which the zone database is consulted (about the years
// -9999 to 9999); outside them a clock substitutes an offset of its own.
inline constexpr int64_t MIN_ZONED_MS = -377'705'023'201'000;
inline constexpr int64_t MAX_ZONED_MS = 253'402'207'200'000;

inline constexpr int64_t MS_PER_DAY = 86'400'000;

// A clock's time zone.
struct Zone {
  // A constant offset, in seconds east of UTC; no daylight saving.
  struct Fixed {
    static constexpr std::string_view tag = "Fixed";
    int32_t value;
    bool operator==(const Fixed&) const = default;
  };
  // The machine's local zone with its full rules, asked for at every use.
  struct System {
    static constexpr std::string_view tag = "System";
    bool operator==(const System&) const = default;
  };
  using Variant = std::variant<Fixed, System>;
  Variant v;

  Zone() : v(System{}) {}
  template <class A>
    requires std::is_constructible_v<Variant, A&&>
  Zone(A&& a) : v(std::forward<A>(a)) {}
  bool operator==(const Zone&) const = default;
};
ORVEL_SUM(Zone)

// The local breakdown of an instant, to the minute.
struct Civil {
  int64_t year = 1970;   // proleptic Gregorian, astronomical numbering (0 = 1 BC)
  uint32_t month = 1;    // 1 to 12
  uint32_t day = 1;      // 1 to 31
  uint32_t weekday = 3;  // 0 = Monday to 6 = Sunday
  uint32_t hour = 0;     // 0 to 23
  uint32_t minute = 0;   // 0 to 59
  bool operator==(const Civil&) const = default;
};
ORVEL_RECORD(Civil, year, month, day, weekday, hour, minute)

// How a local wall time falls in a zone.
struct Resolution {
  enum class Kind : uint8_t {
    Unique,  // one instant; `before` == `after`
    Gap,     // skipped when clocks jumped forward
    Fold,    // shown twice when clocks went back
  };
  Kind kind = Kind::Unique;
  int32_t before = 0;  // offset in seconds in force before the change
  int32_t after = 0;   // offset in seconds in force after it
  bool operator==(const Resolution&) const = default;
};

// A zone of the platform's zone database, or the zone whose offset is always 0
// (what is used when the machine's zone cannot be told). A cheap handle: the
// database outlives the process's use of it.
class PlatformZone {
 public:
  constexpr PlatformZone() = default;
  explicit constexpr PlatformZone(const date::time_zone* tz) : tz_(tz) {}

  // The database zone of that name ("Europe/London"), or none when unknown.
  static std::optional<PlatformZone> locate(std::string_view name);

  // The database name; empty for the offset-0 zone.
  std::string_view name() const;
  // UTC offset in seconds east at the instant seconds + nanos (nanos 0 to 999,999,999).
  int32_t offset_at(int64_t seconds, uint32_t nanos) const;
  // Resolves a local date and time (second 0); none when the database cannot.
  std::optional<Resolution> resolve(int64_t year, uint32_t month, uint32_t day,
                                    uint32_t hour, uint32_t minute) const;

  const date::time_zone* get() const { return tz_; }
  bool operator==(const PlatformZone&) const = default;

 private:
  const date::time_zone* tz_ = nullptr;
};

// The date patterns behind every date and time text shown to people, in the
// usual letter notation ("d MMM y", "HH:mm"). Copied out whole for each
// rendering, so a changed process-wide value shows in the next text.
struct Formats {
  std::string time_24 = "HH:mm";
  std::string time_12 = "h:mm a";
  // Also decides how slashed dates are read: month first when it begins with "M".
  std::string day_month = "d MMM";
  std::string day_month_year = "d MMM y";
  std::string weekday_time_24 = "EEE d MMM, HH:mm";
  std::string weekday_time_12 = "EEE d MMM, h:mm a";
  std::string weekday_year_time_24 = "EEE d MMM y, HH:mm";
  std::string weekday_year_time_12 = "EEE d MMM y, h:mm a";
  std::string long_date = "d MMMM y";
  std::string weekday_long = "EEEE d MMMM";
  std::string weekday_long_year = "EEEE d MMMM y";
  std::string month_year = "MMMM y";
  uint32_t week_start = 0;  // first day of the list's week: 0 = Monday to 6 = Sunday, modulo 7
  bool operator==(const Formats&) const = default;
};
ORVEL_RECORD(Formats, time_24, time_12, day_month, day_month_year, weekday_time_24,
             weekday_time_12, weekday_year_time_24, weekday_year_time_12, long_date,
             weekday_long, weekday_long_year, month_year, week_start)

// ---- Process-wide values, read at every use -------------------------------

// No time pinned: `now_ms()` reads the system clock.
inline constexpr int64_t UNPINNED = std::numeric_limits<int64_t>::min();

// A pinned current time in ms, or UNPINNED.
extern std::atomic<int64_t> NOW;
// Whether System-zone clocks show 12-hour times.
extern std::atomic<bool> HOUR12;

// An override of the machine's zone. Reads hold a shared lock only while the
// value is copied out.
class ZoneOverride {
 public:
  std::optional<PlatformZone> get() const;
  void set(std::optional<PlatformZone> zone);
};
extern ZoneOverride ZONE;

// The patterns in force when set; none means the defaults. Reads hold a shared
// lock only while the value is copied out.
class FormatsOverride {
 public:
  std::optional<Formats> get() const;
  void set(std::optional<Formats> formats);
};
extern FormatsOverride FORMATS;

// ---- Operations -----------------------------------------------------------

// The current time: NOW when pinned, else the system wall clock in whole ms
// (0 when it reads before the epoch).
int64_t now_ms();

// The ZONE override when set, else the machine's local zone: `TZ` when set
// (a database name, optionally after ':', or a path into the zoneinfo tree),
// else /etc/localtime; the offset-0 zone when neither can be told.
PlatformZone zone();

// Days since 1970-01-01 of a proleptic Gregorian date. No validation: a day
// or month past its end runs on into the following ones.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

// A copy of FORMATS when set, else the default patterns.
Formats formats();

// A reading of the current time paired with a zone. Immutable once made: the
// engine makes a fresh one for each piece of work that needs the time.
struct LocalClock {
  int64_t now_ms = 0;    // when the clock was made
  int32_t offset_s = 0;  // the zone's offset at now_ms; stands in outside the zoned range
  Zone zone;
  bool hour12 = false;   // 12-hour times; consulted for Fixed zones only

  // A System-zone clock at the current time.
  static LocalClock now();
  // A System-zone clock at ms.
  static LocalClock system(int64_t ms);
  // A clock at ms on a constant offset of offset_s seconds east of UTC.
  static LocalClock fixed(int64_t ms, int32_t offset_s, bool hour12 = false);

  // The zone's offset from UTC at ms, in ms; added to ms it gives wall time.
  // Allocates nothing for a Fixed zone.
  int64_t offset_ms(int64_t ms) const;
  // The local date and time of ms.
  Civil civil(int64_t ms) const;
  // The instant at which hour:minute of local day `days` occurs. A skipped
  // wall time takes the offset before the jump (02:30 becomes 03:30); a
  // repeated one is the earlier of its two instants.
  int64_t instant(int64_t days, uint32_t hour, uint32_t minute) const;
  // The local midnight that begins the day holding ms (the first instant of
  // the day when midnight itself is skipped).
  int64_t start_of_day(int64_t ms) const;
  // The local midnight that begins the n-th day after the day of ms.
  int64_t day_start(int64_t ms, int64_t n) const;
  // The local day number of ms (days since 1970-01-01 in this clock's zone).
  int64_t day_of(int64_t ms) const;

  // ---- Texts for people, English only; each reads formats() afresh ----
  // `pattern` in the letter notation applied to a local date and time.
  std::string render_civil(std::string_view pattern, const Civil& civil) const;
  // The time of day ("17:05", "5:05 PM"); 12-hour by HOUR12 for a System
  // clock, by `hour12` for a Fixed one, read at each call.
  std::string time(int64_t ms) const;
  std::string day_month(int64_t ms) const;  // "14 Nov"
  std::string long_date(int64_t ms) const;  // "14 November 2023"
  // Weekday, date and time; the year only when it is not the clock's current
  // year ("Tue 14 Nov, 17:05", "Tue 14 Nov 2023, 5:05 PM").
  std::string full_date(int64_t ms) const;
  std::string print_date(int64_t ms) const;  // "Tuesday 14 November 2023 at 17:05"
  // "November" in the clock's current year, else "November 2023".
  std::string month_heading(int64_t ms) const;

  // The future moment an English phrase names ("tomorrow 9am", "in 2 hours",
  // "march 5th"), read in this clock's zone; none when a word cannot be
  // placed or the moment is not ahead: an offset must be at least a minute,
  // any other moment more than a minute after now_ms.
  std::optional<int64_t> parse_when(std::string_view text) const;

  bool operator==(const LocalClock&) const = default;
};
ORVEL_RECORD(LocalClock, now_ms, offset_s, zone, hour12)

// ---- Internals, declared here so that tests can reach them -------------------
//
// Past a zone file's last listed transition the zone library keeps that
// transition's offset for ever; the rule that really goes on is the POSIX TZ
// string in the file's footer ("EST5EDT,M3.2.0,M11.1.0"), applied here.
namespace detail {

// The TZ string in the footer of TZif data of version 2 or later; none for
// other data, version 1, or a footer that is missing, empty or unterminated.
std::optional<std::string> tzif_footer(std::string_view data);

// The offset in seconds east at `seconds` by a footer's rule, for a zone whose
// last listed transition, at `last_s`, led to `last_offset`. None when the
// string is malformed, has no daylight-saving rule, or `seconds` lies before
// `last_s`.
std::optional<int32_t> footer_offset_at(std::string_view tz, int64_t last_s, int32_t last_offset,
                                        int64_t seconds);

// How the wall time `local_s` (local seconds read as if UTC) falls by a
// footer's rule; none as for `footer_offset_at`, or when the wall time belongs
// to the listed transitions.
std::optional<Resolution> footer_resolve(std::string_view tz, int64_t last_s, int32_t last_offset,
                                         int64_t local_s);

}  // namespace detail

}  // namespace orvel_core::time
