#include "orvel_text/utf8.hpp"

namespace orvel_text {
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

Decoded decode_slow(std::string_view s, std::size_t i) noexcept {
  bool ok = false;
  const std::size_t n = sequence_at(s, i, ok);
  if (!ok) return {kReplacement, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, static_cast<std::uint8_t>(n)};
}

Decoded decode_before(std::string_view s, std::size_t i, std::size_t& start) noexcept {
  std::size_t j = i - 1;
  while (j > 0 && i - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  const Decoded d = decode(s, j);
  if (j + d.len == i) {
    start = j;
    return d;
  }
  // The last byte belongs to no sequence that ends at i: it stands alone, as
  // decode() reads it.
  start = i - 1;
  return {kReplacement, 1};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool ok = false;
    i += sequence_at(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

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

void append_lossy_utf8_per_byte(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    if (d.c == kReplacement && d.len == 1) {
      out.append(kReplacementUtf8);
    } else {
      out.append(bytes.substr(i, d.len));
    }
    i += d.len;
  }
}

std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

}  // namespace orvel_text
