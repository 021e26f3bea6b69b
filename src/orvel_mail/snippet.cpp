#include "orvel_mail/snippet.hpp"

#include <cstdint>
#include <optional>

#include "orvel_mail/html_entities.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail {

namespace snippet_detail {

// A character reference's value as UTF-8; one that names no character
// (NUL, a surrogate, past U+10FFFF) becomes U+FFFD.
void put_utf8(char32_t c, std::string& out) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = orvel_text::kReplacement;
  orvel_text::append_utf8(out, c);
}

// The reference at the start of `s` (just after its "&"): the bytes it
// takes and what it stands for; none when it is not a reference.
std::optional<std::size_t> decode_reference(std::string_view s, std::string& out) {
  if (!s.empty() && s[0] == '#') {
    bool hex = s.size() > 1 && (s[1] == 'x' || s[1] == 'X');
    std::size_t i = hex ? 2 : 1;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; i < s.size() && digits < 8; ++i, ++digits) {
      char c = s[i];
      const int d = hex ? orvel_text::hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (digits == 0 || i >= s.size() || s[i] != ';') return std::nullopt;
    put_utf8(static_cast<char32_t>(value), out);
    return i + 1;
  }
  std::size_t semi = s.find(';');
  if (semi == std::string_view::npos || semi == 0 || semi + 1 > html_entities::kLongestName)
    return std::nullopt;
  auto text = html_entities::named(s.substr(0, semi + 1));
  if (!text) return std::nullopt;
  out += *text;
  return semi + 1;
}

}  // namespace snippet_detail

std::string gmail_snippet(std::string_view snippet) {
  std::string decoded;
  decoded.reserve(snippet.size());
  for (std::size_t i = 0; i < snippet.size();) {
    if (snippet[i] == '&') {
      if (auto used = snippet_detail::decode_reference(snippet.substr(i + 1), decoded)) {
        i += 1 + *used;
        continue;
      }
    }
    decoded += snippet[i++];
  }
  // Cut after 512 code points: count the bytes that start one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (!orvel_text::is_boundary(decoded, i)) continue;
    if (chars == kSnippetChars) {
      decoded.resize(i);
      break;
    }
    ++chars;
  }
  return decoded;
}

}  // namespace orvel_mail
