#pragma once

// UTF-8 steps: decoding one character, encoding one, checking and repairing
// text of unknown origin, counting characters. Decoding is strict (no overlong
// forms, no surrogates, nothing past U+10FFFF); a byte that begins no valid
// sequence is one character of its own, U+FFFD, so scanning text of unknown
// origin never reads past its end. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel_text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t c = 0;
  std::uint8_t len = 0;  // bytes taken, at least 1
};

Decoded decode_slow(std::string_view s, std::size_t i) noexcept;

// The character that starts at byte i (i < s.size()).
inline Decoded decode(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  return decode_slow(s, i);
}

// decode() for callers that keep the code point apart: sets cp and returns
// the length in bytes.
inline std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const Decoded d = decode(s, i);
  cp = d.c;
  return d.len;
}

// The character that ends just before byte i (0 < i <= s.size()); `start`
// receives its first byte. Agrees with decode() on the same text.
Decoded decode_before(std::string_view s, std::size_t i, std::size_t& start) noexcept;

// Whether byte offset i lies on a character boundary (the end counts).
inline bool is_boundary(std::string_view s, std::size_t i) noexcept {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Appends the UTF-8 form of c (a scalar value).
void append_utf8(std::string& out, char32_t c);

// Whether s is well-formed UTF-8 throughout (a real U+FFFD is fine).
bool valid_utf8(std::string_view s) noexcept;

// Appends `bytes` as UTF-8, each maximal ill-formed subsequence replaced by
// one U+FFFD (the Unicode recommended practice): a truncated multi-byte
// character costs one replacement, not one per byte.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Appends `bytes` as UTF-8, every byte that begins no valid sequence replaced
// by its own U+FFFD, as decode() reads it.
void append_lossy_utf8_per_byte(std::string& out, std::string_view bytes);

// The number of characters in s, as decode() steps through it.
std::size_t count_chars(std::string_view s) noexcept;

}  // namespace orvel_text
