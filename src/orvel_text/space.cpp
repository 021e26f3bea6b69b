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

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (is_white_space(d.c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace orvel_text
