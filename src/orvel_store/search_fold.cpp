#include "orvel_store/search_fold.hpp"

#include "orvel_core/know_text.hpp"
#include "orvel_core/unicode.hpp"

namespace orvel_store {

namespace {

namespace uni = orvel_core::unicode;

// The plain letters of the lowercase Latin Extended-A letters (and the
// comma-below s and t), by ranges; 0 for others. Ranges may take in capital
// letters too: the text is lowercased first, so none is met.
char extended_plain(char32_t c) noexcept {
  struct Span {
    char32_t first, last;
    char plain;
  };
  static constexpr Span kSpans[] = {
      {0x101, 0x105, 'a'}, {0x107, 0x10D, 'c'}, {0x10F, 0x111, 'd'}, {0x113, 0x11B, 'e'},
      {0x11D, 0x123, 'g'}, {0x125, 0x127, 'h'}, {0x129, 0x131, 'i'}, {0x135, 0x135, 'j'},
      {0x137, 0x137, 'k'}, {0x13A, 0x142, 'l'}, {0x144, 0x148, 'n'}, {0x14D, 0x151, 'o'},
      {0x155, 0x159, 'r'}, {0x15B, 0x161, 's'}, {0x163, 0x167, 't'}, {0x169, 0x173, 'u'},
      {0x175, 0x175, 'w'}, {0x177, 0x177, 'y'}, {0x17A, 0x17E, 'z'}, {0x219, 0x219, 's'},
      {0x21B, 0x21B, 't'}, {0xF0, 0xF0, 'd'},
  };
  for (const auto& s : kSpans) {
    if (c >= s.first && c <= s.last) return s.plain;
  }
  return 0;
}

}  // namespace

std::string people::fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = uni::decode(text, i);
    const char32_t c = uni::to_lower(d.c);
    const bool same = c == d.c;
    const std::string_view raw = text.substr(i, d.len);
    i += d.len;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const char32_t plain = orvel_core::know_text::fold(c); plain < 0x80) {
      out += static_cast<char>(plain);
    } else if (char p = extended_plain(c)) {
      out += p;
    } else if (c >= 0x300 && c <= 0x36F) {
      // combining marks are dropped
    } else if (c == 0xDF) {
      out += "ss";
    } else if (c == 0xE6) {
      out += "ae";
    } else if (c == 0x153) {
      out += "oe";
    } else if (c == 0xFE) {
      out += "th";
    } else if (same) {
      out += raw;  // bytes that are not UTF-8 stay as they are
    } else {
      uni::append_utf8(out, c);
    }
  }
  return out;
}

char32_t search::ranges_fold(char32_t c) noexcept { return orvel_core::know_text::fold(c); }

}  // namespace orvel_store
