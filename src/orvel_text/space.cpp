#include "orvel_text/space.hpp"

#include "orvel_text/utf8.hpp"

namespace orvel_text {

std::string_view trim_white_space_end(std::string_view s) noexcept {
  std::size_t e = s.size();
  while (e > 0) {
    std::size_t start = 0;
    const Decoded d = decode_before(s, e, start);
    if (!is_white_space(d.c)) break;
    e = start;
  }
  return s.substr(0, e);
}

std::string_view trim_white_space_start(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    const Decoded d = decode(s, b);
    if (!is_white_space(d.c)) break;
    b += d.len;
  }
  return s.substr(b);
}

std::string_view trim_white_space(std::string_view s) noexcept {
  return trim_white_space_end(trim_white_space_start(s));
}

}  // namespace orvel_text
