#pragma once

// The Unicode character facts the text analysis needs, from tables compiled in:
// alphanumeric (Alphabetic or Nd/Nl/No), Alphabetic, Uppercase, Lowercase and lower-casing to the
// first character of the full lower-case mapping; beside them, under their
// old names, the text toolkit's UTF-8 steps and White_Space (a byte that
// begins no valid UTF-8 sequence counts as one character, U+FFFD).
// Pure and allocation-free; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_core::unicode {

// The code-point steps live in the text toolkit; they keep their names here
// for the text analysis that reads them beside the tables.
using orvel_text::Decoded;
using orvel_text::decode;
using orvel_text::decode_before;
using orvel_text::is_boundary;
using orvel_text::is_white_space;
using orvel_text::kReplacement;

bool is_alphanumeric_slow(char32_t c);
bool is_alphabetic_slow(char32_t c);
char32_t to_lower_slow(char32_t c);

inline bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// Alphabetic, or of general category Nd, Nl or No.
inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return is_alphanumeric_slow(c);
}

// The Alphabetic property: letters, letter numbers and the marks and symbols
// counted as letters; no digit or other number.
inline bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return is_alphabetic_slow(c);
}

// The Uppercase property.
bool is_uppercase(char32_t c);

// The Lowercase property.
bool is_lowercase(char32_t c);

// The first character of the full lower-case mapping (U+0130 gives "i"); a
// character without a mapping is returned unchanged.
inline char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  return to_lower_slow(c);
}

using orvel_text::append_utf8;
using orvel_text::count_chars;

// s without White_Space at either end.
inline std::string_view trim(std::string_view s) { return orvel_text::trim_white_space(s); }

// s without White_Space at its end.
inline std::string_view trim_end(std::string_view s) { return orvel_text::trim_white_space_end(s); }

}  // namespace orvel_core::unicode
