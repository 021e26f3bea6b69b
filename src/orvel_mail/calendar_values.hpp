#pragma once

// The shared ground of the calendar reader: the raw records a calendar text is
// read into before anything is interpreted, the one error type of the
// invitation code, and the small strict readers and writers of iCalendar
// values. Readers answer nothing for any form they do not know; pure
// functions, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_mail/invite.hpp"

namespace orvel_mail::invite {

enum class InviteError : std::uint8_t {
  TooLarge,      // the text is larger than 1 MiB
  NoInvitation,  // no event yielded an invitation
  NotRequest,    // the method is neither absent nor REQUEST
  NoOrganizer,   // no organizer, or one without an address
  NotInvited,    // the given address is not among the attendees
  Unanswerable,  // the status is not ACCEPTED, TENTATIVE or DECLINED
  Malformed,     // the invitation or the clock cannot be written as a reply
};

// One content line: the upper-cased name, the parameters in line order (names
// upper-cased, values decoded and cleaned) and the value as written.
struct Prop {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
  // The value of the first parameter of that (upper-case) name.
  const std::string* param(std::string_view key) const;
};

// One VEVENT as read: its own property lines, the method slot of its calendar
// and the nesting depth it was opened at.
struct RawEvent {
  std::vector<Prop> props;
  std::size_t calendar = 0;
  std::size_t depth = 0;
};

// One STANDARD or DAYLIGHT part of a zone.
struct RawObs {
  std::vector<Prop> props;
  std::vector<std::string> lines;  // kept for writing the zone out again
  std::size_t depth = 0;
  bool daylight = false;
};

// One VTIMEZONE as read.
struct RawZone {
  std::string tzid;
  std::vector<RawObs> observances;  // at most kMaxObservances
  std::vector<std::string> lines;   // zone-level lines kept for writing it out again
  std::size_t depth = 0;
  std::size_t kept_bytes = 0;
  bool keepable = true;

  // Vets one line offered for keeping: every line counts towards a bound of
  // 32 KiB; a line with a control character, or any line past the bound,
  // marks the zone unkeepable for good. The copy to keep, or nothing.
  std::optional<std::string> keep(std::string_view line);
};

inline constexpr std::size_t kMaxObservances = 256;
inline constexpr std::size_t kMaxZoneKeptBytes = 32'768;

// A civil date and time; the time is zero for a date.
struct Civil {
  std::int64_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  bool date_only = false;
  bool operator==(const Civil&) const = default;

  // The civil value read as if it were UTC, in seconds since 1970.
  std::int64_t local_seconds() const;
  // "YYYY-MM-DD" with `date_only`, else "YYYY-MM-DDTHH:MM" and ":SS" when the
  // second is not zero.
  std::string wall(bool date_only) const;
  // 0 Monday to 6 Sunday.
  std::uint32_t weekday() const;
};

// The civil date and time of seconds since 1970 read as UTC.
Civil civil_of(std::int64_t seconds);
// The seconds of 0001-01-01T00:00:00 and of 9999-12-31T23:59:59, as UTC.
inline constexpr std::int64_t kFirstSecond = -62'135'596'800;
inline constexpr std::int64_t kLastSecond = 253'402'300'799;
inline bool in_years(std::int64_t seconds) { return seconds >= kFirstSecond && seconds <= kLastSecond; }
// Days in a month of the proleptic Gregorian calendar.
std::uint32_t month_days(std::int64_t year, std::uint32_t month);

// Drops the control characters U+0000 to U+001F other than TAB and LF, and
// U+007F to U+009F.
std::string clean(std::string_view s);
// True when `s` holds a character U+0000 to U+001F (TAB and LF too unless
// allowed) or U+007F to U+009F.
bool has_control(std::string_view s, bool allow_tab_lf);
// At most `most` bytes, cut back to a character boundary.
std::string cut(std::string_view s, std::size_t most);

// A TEXT value with its backslash escapes undone and control characters dropped.
std::string unescape(std::string_view s);
// A text of ASCII digits as a number within 32 bits.
std::optional<std::uint32_t> digits(std::string_view s);

// A signed whole number that may be left out: absent, a number or invalid.
struct SingleInt {
  bool invalid = false;
  std::optional<std::int32_t> value;
  bool absent() const { return !invalid && !value; }
};
SingleInt single_int(std::optional<std::string_view> s);

// YYYYMMDD or YYYYMMDDTHHMMSS (no trailing Z); a second of 60 reads as 59.
std::optional<Civil> parse_civil(std::string_view s);
// +HHMM, -HHMM or with seconds, in seconds east of UTC.
std::optional<std::int32_t> parse_offset(std::string_view s);
// Trimmed, with a leading "mailto:" in any case taken off.
std::string_view strip_mailto(std::string_view s);

// One BYDAY item: an ordinal when one is written, and the weekday.
struct ByDay {
  std::optional<std::int32_t> ordinal;
  std::uint32_t weekday = 0;
  bool operator==(const ByDay&) const = default;
};
std::optional<ByDay> byday(std::string_view s);
// A comma list of weekdays without ordinals: the distinct days, ascending.
std::optional<std::vector<std::uint32_t>> plain_days(std::string_view s);

// YYYYMMDDTHHMMSS.
std::string compact(const Civil& c);
// What follows a time property's name in a written calendar: parameters, a
// colon and the value; nothing for a time it cannot write.
std::optional<std::string> time_value(const When& w);
// A CAL-ADDRESS value, "mailto:" added when the address holds no colon.
std::optional<std::string> cal_address(std::string_view address);
// A TEXT value: backslash, semicolon, comma and LF escaped, controls dropped.
std::string escape(std::string_view s);

}  // namespace orvel_mail::invite
