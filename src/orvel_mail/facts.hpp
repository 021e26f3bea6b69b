#pragma once

// Facts read from files attached to a message: an attached message's header
// and an attached calendar's first event, as the store keeps them. Light
// scans for describing a file without opening it: they check no syntax and
// never fail. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/json/describe.hpp"

namespace orvel_mail::facts {

struct MessageFacts {
  std::string subject;  // decoded; empty when absent
  std::string from;     // decoded, as one text
  std::string date;     // the Date header as written
  std::optional<int64_t> date_ms;
  bool operator==(const MessageFacts&) const = default;
};
ORVEL_RECORD(MessageFacts, subject, from, date, date_ms)

struct CalendarFacts {
  std::string method;  // upper case; empty when absent
  std::string title;
  std::string start;  // display form
  std::string end;
  std::optional<int64_t> start_ms;  // only for dates and UTC times
  std::optional<int64_t> end_ms;
  bool all_day = false;
  std::string location;
  std::string organizer;
  std::string organizer_address;
  bool operator==(const CalendarFacts&) const = default;
};
ORVEL_RECORD(CalendarFacts, method, title, start, end, start_ms, end_ms, all_day, location, organizer,
             organizer_address)

// The most of a saved file that either scan reads.
inline constexpr std::size_t kFactsWindow = 1048576;

// Subject, From and Date of the message whose bytes begin `bytes` (only its
// first kFactsWindow bytes are read); none without a header end in them or
// without any of the three lines.
std::optional<MessageFacts> message(std::string_view bytes);

// The calendar's METHOD and its first event; none without "BEGIN:VCALENDAR"
// or without a VEVENT in the first kFactsWindow bytes.
std::optional<CalendarFacts> calendar(std::string_view bytes);

// The logical lines of a text: cut at LF (a CR before it dropped), a line
// that begins with a space or TAB appended to the one before without that
// blank. Empty lines are kept.
std::vector<std::string> unfold(std::string_view text);

// A header value with its RFC 2047 encoded words decoded; a word that does
// not decode stays as written.
std::string decode_words(std::string_view value);

// An RFC 5322 date as milliseconds since the epoch, read leniently (no range
// checks, zone names count as UTC); none when it cannot be read or the sum
// leaves the 64-bit range.
std::optional<int64_t> rfc5322_date(std::string_view text);

// Days from 1970-01-01 to a proleptic Gregorian date; the day is not range
// checked. Values beyond the 64-bit range wrap around.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// An iCalendar TEXT value unescaped and trimmed.
std::string ics_text(std::string_view value);

// An iCalendar DATE or DATE-TIME value with the parameters of its line: the
// display text, the milliseconds when the value is a date (midnight UTC) or
// a UTC time, and whether it is a date.
struct IcsTime {
  std::string text;
  std::optional<int64_t> ms;
  bool all_day = false;
  bool operator==(const IcsTime&) const = default;
};
IcsTime ics_time(std::string_view value, std::string_view params);

}  // namespace orvel_mail::facts
