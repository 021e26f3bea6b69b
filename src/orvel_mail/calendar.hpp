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

enum class InviteError : std::uint8_t { TooLarge, NoInvitation };

// The invitations of a calendar text in the order their events ended; never
// empty on success.
struct Parsed {
  std::vector<Invitation> invitations;
  std::optional<InviteError> error;
};
Parsed parse(std::string_view text);

// A moment as local civil text: "YYYY-MM-DD HH:MM", or the date alone for a
// date-only moment (shown as written). `offset_s` is the local offset east of
// UTC in force at the moment.
std::string local(const When& when, std::int64_t offset_s);

// The iTIP REPLY of `attendee` (an address, "mailto:" allowed) with `answer`
// (Accepted, Tentative or Declined only), stamped `now_ms`, with folded CR LF
// lines; none when the invitation cannot be answered so.
std::optional<std::string> reply(const Invitation& invitation, std::string_view attendee, const Partstat& answer,
                                 std::int64_t now_ms, std::string_view product);

}  // namespace orvel_mail::invite
