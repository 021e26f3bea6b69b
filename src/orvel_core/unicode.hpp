#pragma once

// The Unicode character facts the text analysis needs, from tables compiled in:
// UTF-8 steps, White_Space, alphanumeric (Alphabetic or Nd/Nl/No), Uppercase
// and lower-casing to the first character of the full lower-case mapping.
// A byte that begins no valid UTF-8 sequence counts as one character, U+FFFD.
// Pure and allocation-free; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel_core::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t c = 0;
  std::uint8_t len = 0;  // bytes taken, at least 1
};

Decoded decode_slow(std::string_view s, std::size_t i);

// The character that starts at byte i (i < s.size()).
inline Decoded decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  return decode_slow(s, i);
}

// The character that ends just before byte i (0 < i <= s.size()); `start`
// receives its first byte. Agrees with decode() on the same text.
Decoded decode_before(std::string_view s, std::size_t i, std::size_t& start);

// Whether byte offset i lies on a character boundary (the end counts).
inline bool is_boundary(std::string_view s, std::size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

bool is_white_space_slow(char32_t c);
bool is_alphanumeric_slow(char32_t c);
char32_t to_lower_slow(char32_t c);

// The White_Space property.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return is_white_space_slow(c);
}

inline bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// Alphabetic, or of general category Nd, Nl or No.
inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return is_alphanumeric_slow(c);
}

// The Uppercase property.
bool is_uppercase(char32_t c);

// The first character of the full lower-case mapping (U+0130 gives "i"); a
// character without a mapping is returned unchanged.
inline char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  return to_lower_slow(c);
}

// Appends the UTF-8 form of c (a scalar value).
void append_utf8(std::string& out, char32_t c);

// The number of characters in s.
std::size_t count_chars(std::string_view s);

// s without White_Space at either end.
std::string_view trim(std::string_view s);

// s without White_Space at its end.
std::string_view trim_end(std::string_view s);

}  // namespace orvel_core::unicode
