#pragma once

// The calendar attachments of a raw message, for the invitation reader.
// Pure; any thread.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace orvel_mail {

// The most parts one reading visits, the most bodies it returns and the
// largest body it keeps.
inline constexpr std::size_t kCalendarPartsVisited = 4096;
inline constexpr std::size_t kCalendarBodiesMost = 16;
inline constexpr std::size_t kCalendarBodyMost = 1'048'576;

// The bodies of the calendar parts of `raw` (RFC 5322 bytes), in the
// parser's part order, with their transfer encoding undone leniently and no
// charset conversion. A calendar part is typed text/calendar or
// application/ics, or has an attachment name ending in ".ics" (any case).
// Empty and oversized bodies are left out; a message that cannot be parsed
// gives none. Never fails.
std::vector<std::string> calendar_parts(std::span<const std::byte> raw);

}  // namespace orvel_mail
