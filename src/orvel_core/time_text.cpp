#include "orvel_core/time_text.hpp"

#include <locale.h>
#include <wctype.h>

namespace orvel_core::time::detail {

namespace {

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
      orvel_text::append_utf8(out, lower_char(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace orvel_core::time::detail
