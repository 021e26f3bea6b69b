#pragma once

// The named character references of HTML ("amp;", "eacute;", the legacy
// "amp" without its semicolon, ...). Pure; any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvel_mail::html_entities {

// The UTF-8 text that the reference `name` (without its "&", with its ";" if
// it has one) stands for; none when no reference has exactly that name.
std::optional<std::string_view> named(std::string_view name);

// The longest name of a reference, in bytes.
inline constexpr std::size_t kLongestName = 32;

}  // namespace orvel_mail::html_entities
