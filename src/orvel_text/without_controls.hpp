#pragma once

// A text cut for display: its control characters left out. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "orvel_text/control.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_text {

// The text without its control characters, cut to its first `most`
// characters (characters as decode() reads them; each kept one copied as it
// stands).
inline std::string without_controls(std::string_view text, std::size_t most) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < most;) {
    const auto d = decode(text, i);
    if (!is_control(d.c)) {
      out.append(text.substr(i, d.len));
      ++kept;
    }
    i += d.len;
  }
  return out;
}

}  // namespace orvel_text
