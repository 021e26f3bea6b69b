#pragma once

// Reading calendar objects (text/calendar) into invitations, rendering their
// times for people, and writing the iTIP REPLY that answers one. Pure
// functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/result.hpp"
#include "orvel_mail/calendar_values.hpp"
#include "orvel_mail/calendar_zones.hpp"
#include "orvel_mail/invite.hpp"

namespace orvel_mail::invite {

// Bounds of one reading: the whole text, one unfolded line, parameters per
// line, component nesting and events kept.
inline constexpr std::size_t kMaxCalendarBytes = 1'048'576;
inline constexpr std::size_t kMaxCalendarLine = 65'536;
inline constexpr std::size_t kMaxCalendarParams = 64;
inline constexpr std::size_t kMaxCalendarDepth = 8;
inline constexpr std::size_t kMaxCalendarEvents = 64;
inline constexpr std::size_t kMaxAttendees = 500;

// The invitations of a calendar text in the order their events ended; never
// empty on success.
struct Parsed {
  std::vector<Invitation> invitations;
  std::optional<InviteError> error;
};
Parsed parse(std::string_view text);

// A METHOD value; an unknown one is kept upper-cased, cleaned and cut to 64 bytes.
Method parse_method(std::string_view value);

// One completed VEVENT as an invitation, with the method of its calendar and
// the zones of its text; none when it has no readable start and is neither a
// REPLY nor a CANCEL.
std::optional<Invitation> invitation(RawEvent raw, std::optional<Method> method, Zones& zones);
// The organizer or an attendee of one ORGANIZER or ATTENDEE line.
Person person(const Prop& prop);

// A moment as local civil text: "YYYY-MM-DD HH:MM", or the date alone for a
// date-only moment (shown as written). `offset_s` is the local offset east of
// UTC in force at the moment.
std::string local(const When& when, std::int64_t offset_s);
// "a", "a and b", "a, b and c".
std::string join_and(const std::vector<std::string>& items);
// "Every week", "Every 2 weeks".
std::string every_phrase(std::uint32_t interval, std::string_view unit);
// "Monday" for 0 to "Sunday" for 6; "day" for any other number.
std::string weekday_name(std::uint32_t weekday);

// The iTIP REPLY of `attendee` (an address, "mailto:" allowed) with `answer`
// (Accepted, Tentative or Declined only), stamped `now_ms`, with folded CR LF
// lines.
orvel_core::Result<std::string, InviteError> reply(const Invitation& invitation, std::string_view attendee,
                                                   const Partstat& answer, std::int64_t now_ms,
                                                   std::string_view product);

}  // namespace orvel_mail::invite
