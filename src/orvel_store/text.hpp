#pragma once

// Display names as people see them: the free text of a From, To or Cc name
// cleaned of quotes, repeated addresses and noise. Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel_store::text {

// The text on one line: white space runs made single spaces, none at either
// end, at most `limit` characters (a space counts as one).
std::string one_line(std::string_view text, std::size_t limit);

// The text trimmed, with surrounding quotation marks (straight or curly)
// removed, repeatedly; a trailing apostrophe stays.
std::string unquote(std::string_view text);

// The cleaned name, or none when no useful name remains (nothing
// alphanumeric, or only the address again).
std::optional<std::string> clean_name(std::string_view name,
                                      std::optional<std::string_view> address);

// Always a text to show: the cleaned name, else the trimmed address, else the
// name's plain form, else "Unknown sender".
std::string best_name(std::string_view name, std::optional<std::string_view> address);

// Whether the name reads "person via service" with a one-word service.
bool relayed(std::string_view name);

}  // namespace orvel_store::text
