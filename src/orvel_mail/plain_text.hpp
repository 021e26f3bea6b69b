#pragma once

// HTML bodies as the plain text a reader shows when it shows no HTML:
// the readable text of the markup, wrapped to a fixed width. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel_mail {

// The width HTML bodies are wrapped to.
inline constexpr std::size_t kTextColumns = 100;

// Breaks lines longer than `width` characters at their last space within
// it; a longer word stays whole.
std::string wrapped(std::string_view text, std::size_t width);

// The readable text of an HTML body, wrapped at 100 columns.
std::string html_plain_text(std::string_view html);

}  // namespace orvel_mail
