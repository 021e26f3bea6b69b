#pragma once

// Small text steps shared by the header readers of this component: lossy UTF-8
// decoding, the White_Space property, trimming and ASCII lower-casing. Pure and
// allocation-free except where a string is returned; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel_source::header_text {

// Appends `bytes` to `out` as UTF-8, each maximal ill-formed subsequence
// replaced by one U+FFFD (the Unicode recommended practice), so that a
// truncated multi-byte character costs one replacement, not one per byte.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// The White_Space property.
bool is_white_space(char32_t c) noexcept;

// The character at byte `i` of `s` (i < s.size()) and its length in bytes. A
// byte that begins no well-formed sequence is taken alone, as U+FFFD, so
// scanning text of unknown origin never reads past its end.
struct Char {
  char32_t c;
  std::size_t len;
};
Char char_at(std::string_view s, std::size_t i) noexcept;

// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s) noexcept;

// A copy of `s` with the ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Whether `a` equals `b` when ASCII letters are compared without case.
bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept;

}  // namespace orvel_source::header_text
