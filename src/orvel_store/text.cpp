#include "orvel_store/text.hpp"

#include <cstddef>

#include "orvel_core/unicode.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store::text {

namespace {

bool is_quote_mark(char32_t c) {
  return c == 0x22 || c == 0x27 || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

std::string trimmed(std::string_view s) { return std::string(orvel_text::trim_white_space(s)); }

// The longest display name worth cleaning, in characters.
constexpr std::size_t kNameChars = 512;

bool has_alphanumeric(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = orvel_text::decode(s, i);
    if (orvel_core::unicode::is_alphanumeric(d.c)) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

std::string one_line(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t written = 0;
  bool space = false;
  for (std::size_t i = 0; i < text.size() && written < limit;) {
    const auto d = orvel_text::decode(text, i);
    if (orvel_text::is_white_space(d.c)) {
      space = true;
    } else {
      if (space && !out.empty()) {
        // A space with no room for the character after it would end the line.
        if (written + 1 >= limit) break;
        out += ' ';
        ++written;
      }
      space = false;
      out.append(text.substr(i, d.len));
      ++written;
    }
    i += d.len;
  }
  return out;
}

std::string unquote(std::string_view text) {
  std::string s = trimmed(text);
  for (;;) {
    const std::size_t before = s.size();
    if (s.empty()) break;
    const auto first = orvel_text::decode(s, 0);
    std::size_t last_at = 0;
    const auto last = orvel_text::decode_before(s, s.size(), last_at);
    const bool two = last_at > 0;  // at least two characters
    if (two && is_quote_mark(first.c) && is_quote_mark(last.c)) {
      s = trimmed(std::string_view(s).substr(first.len, last_at - first.len));
    } else if (is_quote_mark(first.c) &&
               std::string_view(s).substr(first.len).find(s.substr(0, first.len)) ==
                   std::string_view::npos) {
      s = trimmed(std::string_view(s).substr(first.len));
    } else if ((last.c == 0x22 || (last.c != 0x27 && is_quote_mark(last.c))) &&
               std::string_view(s).substr(0, last_at).find(s.substr(last_at)) ==
                   std::string_view::npos) {
      s = trimmed(std::string_view(s).substr(0, last_at));
    } else {
      break;
    }
    if (s.size() == before) break;
  }
  return s;
}

std::optional<std::string> clean_name(std::string_view name,
                                      std::optional<std::string_view> address) {
  std::string s = unquote(preview(name, kNameChars));
  if (const auto via = s.find(" via "); via != std::string::npos)
    s = unquote(std::string_view(s).substr(0, via)) + " via " +
        unquote(std::string_view(s).substr(via + 5));
  if (!s.empty() && s.back() == '>') {
    if (const auto open = s.rfind(" <"); open != std::string::npos &&
                                         s.find('@', open) != std::string::npos) {
      std::string_view cut = orvel_text::trim_white_space(std::string_view(s).substr(0, open));
      while (!cut.empty() && cut.front() == '"') cut.remove_prefix(1);
      while (!cut.empty() && cut.back() == '"') cut.remove_suffix(1);
      s = trimmed(cut);
      if (s.empty()) return std::nullopt;
    }
  }
  if (s.empty() || !has_alphanumeric(s)) return std::nullopt;
  if (address && orvel_text::ascii_iequals(s, orvel_text::trim_white_space(*address)))
    return std::nullopt;
  return s;
}

std::string best_name(std::string_view name, std::optional<std::string_view> address) {
  if (auto clean = clean_name(name, address)) return std::move(*clean);
  if (address) {
    std::string a = trimmed(*address);
    if (!a.empty()) return a;
  }
  std::string line = preview(name, kNameChars);
  if (!line.empty()) return line;
  return "Unknown sender";
}

bool relayed(std::string_view name) {
  const auto via = name.rfind(" via ");
  if (via == std::string_view::npos) return false;
  const std::string_view person = orvel_text::trim_white_space(name.substr(0, via));
  const std::string_view service = orvel_text::trim_white_space(name.substr(via + 5));
  return !person.empty() && !service.empty() && service.find(' ') == std::string_view::npos;
}

}  // namespace orvel_store::text
