// Fuzzes the calendar reader with its time-zone rules and the reply writer:
// any bytes give at most 64 invitations whose times keep their promises, and
// every reply that can be written reads back as an invitation.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "orvel_mail/calendar.hpp"
#include "orvel_text/utf8.hpp"

namespace {

namespace invite = orvel_mail::invite;

[[noreturn]] void die(const char* what, std::string_view text) {
  std::fprintf(stderr, "calendar_fuzz: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_when(const invite::When& w, std::string_view text) {
  if (w.floating && w.date_only) die("a time is both floating and a date", text);
  if ((w.floating || w.date_only) && w.zone) die("a floating time or date has a zone", text);
  if (w.zone && w.zone->size() > 256) die("a zone name is too long", text);
  const bool saturated =
      w.utc_ms == std::numeric_limits<std::int64_t>::max() || w.utc_ms == std::numeric_limits<std::int64_t>::min();
  if (!saturated && w.utc_ms % 1000 != 0) die("an instant is not in whole seconds", text);
  if (w.date_only ? w.wall.size() != 10 : w.wall.size() != 16 && w.wall.size() != 19)
    die("a wall text has the wrong length", text);
  (void)invite::local(w, 0);
  (void)invite::local(w, -86'399);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = invite::parse(text);
  if (parsed.invitations.empty() != parsed.error.has_value()) die("an error and invitations disagree", text);
  if (parsed.invitations.size() > invite::kMaxCalendarEvents) die("too many invitations", text);
  for (const auto& inv : parsed.invitations) {
    if (inv.uid.size() > 2048 || inv.summary.size() > 2048 || inv.location.size() > 2048 ||
        inv.description.size() > 4096)
      die("a text is over its bound", text);
    if (inv.vtimezones.size() > 2) die("more than two zone texts", text);
    if (inv.attendees.size() > invite::kMaxAttendees) die("too many attendees", text);
    if (inv.sequence < 0) die("a negative sequence", text);
    if (inv.all_day != (inv.start && inv.start->date_only)) die("all_day disagrees with the start", text);
    for (const auto* w : {&inv.start, &inv.end, &inv.recurrence_id})
      if (*w) check_when(**w, text);
    if (!orvel_text::valid_utf8(inv.summary) || !orvel_text::valid_utf8(inv.description))
      die("a text is not UTF-8", text);
    // Answering as the first attendee: what is written must read back.
    if (inv.attendees.empty()) continue;
    const auto answer = invite::reply(inv, inv.attendees[0].address, invite::Partstat::Accepted{}, 0, "-//Fuzz//EN");
    if (!answer) continue;
    const auto back = invite::parse(*answer);
    if (back.invitations.size() != 1) die("a written reply does not read back", *answer);
  }
  return 0;
}
