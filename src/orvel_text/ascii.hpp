#pragma once

// ASCII case: only A-Z and a-z change or match across case; every other byte,
// including those of non-ASCII characters, stays as it is. Pure; any thread.

#include <string>
#include <string_view>

namespace orvel_text {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// A copy of s with the ASCII letters lower-cased.
std::string ascii_lower(std::string_view s);

// Lower-cases the ASCII letters of s where it stands.
void ascii_lower_in_place(std::string& s) noexcept;

// Whether a equals b when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace orvel_text
