#pragma once

// The little Unicode the date texts need: UTF-8 steps, the White_Space set and
// lower-casing. Bytes that are not valid UTF-8 count as one character each and
// are kept as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel_core::time::detail {

// Decodes the character at byte i (i < text.size()); returns its length in
// bytes and sets cp (U+FFFD for a byte that begins no valid sequence).
std::size_t next_char(std::string_view text, std::size_t i, char32_t& cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping of text.
std::string lower_case(std::string_view text);

// The number of characters in text.
std::size_t char_count(std::string_view text);

}  // namespace orvel_core::time::detail
