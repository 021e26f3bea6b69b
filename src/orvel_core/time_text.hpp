#pragma once

// The little Unicode the date texts need: UTF-8 steps and the White_Space set
// from the text toolkit, and lower-casing by the C library's tables. Bytes that
// are not valid UTF-8 count as one character each and are kept as they are.

#include <cstddef>
#include <string>
#include <string_view>

#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_core::time::detail {

using orvel_text::is_white_space;
using orvel_text::next_char;
using orvel_text::trim_white_space;

// The full Unicode lower-case mapping of text.
std::string lower_case(std::string_view text);

// The number of characters in text.
inline std::size_t char_count(std::string_view text) { return orvel_text::count_chars(text); }

}  // namespace orvel_core::time::detail
