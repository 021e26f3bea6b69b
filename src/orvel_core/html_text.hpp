#pragma once

// The plain text of an HTML message body: paragraph breaks, list bullets and
// decoded character references. A forgiving tag stripper, not an HTML parser:
// tags are read only to place line breaks and to leave out the content of
// head, style, title and script. Never fails; pure, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel_core::html_text {

// The readable text of `html`: no whitespace at either end, no run of two
// spaces, never more than one blank line in a row. Bytes that are not valid
// UTF-8 are carried through as they are.
std::string html_to_text(std::string_view html);

// Appends `text` (found between tags) to `out` with tabs, line feeds and
// carriage returns made spaces and character references decoded.
void push_text(std::string& out, std::string_view text);

// Makes `out` end in at least `n` line feeds (after dropping trailing spaces
// and tabs), unless it is empty.
void end_lines(std::string& out, std::size_t n);

}  // namespace orvel_core::html_text
