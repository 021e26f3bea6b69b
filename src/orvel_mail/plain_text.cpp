#include "orvel_mail/plain_text.hpp"

#include "orvel_core/html_text.hpp"

namespace orvel_mail {

// Breaks lines longer than `width` characters at their last space within
// it; a longer word stays whole.
std::string wrapped(std::string_view text, std::size_t width) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    for (;;) {
      std::size_t chars = 0, at = 0;
      while (at < line.size() && chars < width) {
        ++at;
        while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
        ++chars;
      }
      if (at >= line.size()) break;
      const std::size_t space = line.substr(0, at + 1).rfind(' ');
      if (space == std::string_view::npos) break;
      out.append(line.substr(0, space));
      out += '\n';
      line.remove_prefix(space + 1);
    }
    out.append(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string html_plain_text(std::string_view html) {
  return wrapped(orvel_core::html_text::html_to_text(html), kTextColumns);
}

}  // namespace orvel_mail
