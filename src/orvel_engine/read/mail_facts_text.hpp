#pragma once

// Text cutting shared by the mail facts.

#include <cstddef>
#include <string>
#include <string_view>

#include "orvel_core/unicode.hpp"

namespace orvel_engine::read {

// The first `n` characters of `text` (all of it when shorter).
inline std::string shortened(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < n; ++count)
    end += orvel_core::unicode::decode(text, end).len;
  return std::string(text.substr(0, end));
}

}  // namespace orvel_engine::read
