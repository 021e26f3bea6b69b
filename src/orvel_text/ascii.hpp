#pragma once

// ASCII case: only A-Z and a-z change or match across case; every other byte,
// including those of non-ASCII characters, stays as it is. Pure; any thread.

#include <string>
#include <string_view>

namespace orvel_text {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A copy of s with the ASCII letters lower-cased.
std::string ascii_lower(std::string_view s);

// Lower-cases the ASCII letters of s where it stands.
void ascii_lower_in_place(std::string& s) noexcept;

// Whether a equals b when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace orvel_text
