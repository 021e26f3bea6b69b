#include "orvel_core/time_text.hpp"

#include <locale.h>
#include <wctype.h>

namespace orvel_core::time::detail {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's Unicode case tables, independent of the process locale.
// Made once and kept for the life of the process; null when the C.UTF-8
// locale is missing, and then only the mappings into ASCII are applied.
locale_t unicode_ctype() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

char32_t lower_char(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp == 0x212A) return U'k';  // KELVIN SIGN
  if (cp == 0x212B) return 0xE5;  // ANGSTROM SIGN
  if (const locale_t loc = unicode_ctype()) {
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
  }
  return cp;
}

}  // namespace

std::size_t next_char(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  cp = 0xFFFD;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 1;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  cp = value;
  return len;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = next_char(text, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  // Forwards again for the end, remembering where the last non-space ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t cp;
    const std::size_t len = next_char(text, i, cp);
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Σ always becomes σ: the context rule for a final ς changes nothing that the
// callers read, which only look at ASCII words.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = next_char(text, i, cp);
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += text[i];  // not UTF-8: kept as it is
    } else if (cp == 0x130) {
      out += "i\xCC\x87";  // the one unconditional mapping to two characters
    } else {
      append_utf8(out, lower_char(cp));
    }
    i += len;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t cp;
    i += next_char(text, i, cp);
  }
  return n;
}

}  // namespace orvel_core::time::detail
