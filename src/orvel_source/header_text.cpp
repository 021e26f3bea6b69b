#include "orvel_source/header_text.hpp"

namespace orvel_source::header_text {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The lead byte's sequence length and the allowed range of the byte after it
// (narrowed to rule out overlong forms, surrogates and values past U+10FFFF);
// length 0 for a byte that cannot lead.
struct Lead {
  std::size_t len;
  unsigned char lo, hi;
};
constexpr Lead lead_of(unsigned char b) noexcept {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The number of bytes from `i` that form a well-formed sequence, or, when
// they don't, the length of the maximal ill-formed prefix (at least 1) with
// `ok` false.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& ok) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const Lead lead = lead_of(at(i));
  ok = false;
  if (lead.len == 0) return 1;
  std::size_t j = i + 1;
  if (j >= s.size() || at(j) < lead.lo || at(j) > lead.hi) return 1;
  ++j;
  while (j - i < lead.len && j < s.size() && (at(j) & 0xC0) == 0x80) ++j;
  ok = j - i == lead.len;
  return j - i;
}

}  // namespace

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i == bytes.size()) break;
    bool ok = false;
    const std::size_t n = sequence_at(bytes, i, ok);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      out.append(kReplacementUtf8);
    }
    i += n;
  }
}

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Char char_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  bool ok = false;
  const std::size_t n = sequence_at(s, i, ok);
  if (!ok) return {0xFFFD, 1};
  char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t first = 0;
  while (first < s.size()) {
    const Char ch = char_at(s, first);
    if (!is_white_space(ch.c)) break;
    first += ch.len;
  }
  // At the end, find where the last character begins (at most three
  // continuation bytes back) and drop it while it is white space.
  std::size_t last = s.size();
  while (last > first) {
    std::size_t j = last - 1;
    while (j > first && last - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    const Char ch = char_at(s, j);
    if (j + ch.len != last || !is_white_space(ch.c)) break;
    last = j;
  }
  return s.substr(first, last - first);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace orvel_source::header_text
