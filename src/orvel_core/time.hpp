#pragma once

// The one clock of the program: instants (signed milliseconds since
// 1970-01-01T00:00:00Z), local civil time, and the machine's time zone.
// Every operation here may be called from any thread and none fails.

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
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

  bool operator==(const LocalClock&) const = default;
};
ORVEL_RECORD(LocalClock, now_ms, offset_s, zone, hour12)

}  // namespace orvel_core::time
