#pragma once

// The Unicode White_Space property and trimming by it. Pure; any thread.

#include <string_view>
#include <vector>

namespace orvel_text {

// The White_Space property: the ASCII tab to carriage return and space, NEL,
// no-break space and the other separators above U+0080.
inline bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// s without White_Space characters at either end (characters as decode()
// reads them). Text of only white space gives the empty view at its end.
std::string_view trim_white_space(std::string_view s) noexcept;

// s without White_Space characters at its start.
std::string_view trim_white_space_start(std::string_view s) noexcept;

// s without White_Space characters at its end.
std::string_view trim_white_space_end(std::string_view s) noexcept;

// The pieces of s between runs of White_Space characters, in order; none
// for text of only white space.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace orvel_text
