#pragma once

// The IMAP character classes, one table for what the client reads and what
// it writes: atoms, astrings (atoms that may hold "]") and tags (astrings
// without "+").

#include <array>
#include <cstdint>

namespace source_imap::wire {

namespace chars {

inline constexpr uint8_t kAtom = 1;
inline constexpr uint8_t kAstring = 2;
inline constexpr uint8_t kTag = 4;

constexpr std::array<uint8_t, 256> classes() noexcept {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0x21; c < 0x7f; ++c) {
    switch (c) {
      case '(': case ')': case '{': case '%': case '*': case '"': case '\\':
        break;
      case ']':
        t[c] = kAstring | kTag;
        break;
      case '+':
        t[c] = kAtom | kAstring;
        break;
      default:
        t[c] = kAtom | kAstring | kTag;
    }
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> kClasses = classes();

}  // namespace chars

constexpr bool atom_char(unsigned char c) noexcept { return (chars::kClasses[c] & chars::kAtom) != 0; }
constexpr bool astring_char(unsigned char c) noexcept { return (chars::kClasses[c] & chars::kAstring) != 0; }
constexpr bool tag_char(unsigned char c) noexcept { return (chars::kClasses[c] & chars::kTag) != 0; }

}  // namespace source_imap::wire
