#include "orvel_mail/subject.hpp"

#include <array>

#include "orvel_core/unicode.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_mail {

namespace {

namespace unicode = orvel_core::unicode;

constexpr std::array<std::string_view, 13> kReply = {
    "re", "aw", "sv", "vs", "antw", "odp", "res", "ynt", "atb", "rif", "回复", "答复", "回覆"};
constexpr std::array<std::string_view, 19> kReplyOrForward = {
    "re", "aw",   "sv",   "vs",   "antw", "odp", "res", "ynt", "atb", "rif",
    "回复", "答复", "回覆", "fwd",  "fw",   "wg",  "tr",  "rv",  "enc"};

constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";  // U+FF1A

bool starts_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (orvel_text::ascii_lower(text[i]) != orvel_text::ascii_lower(prefix[i])) return false;
  }
  return true;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a counter such as "[2]" or "(12)" at the start of `text`, 0
// when there is none.
std::size_t counter(std::string_view text) {
  if (text.empty()) return 0;
  char close = 0;
  if (text[0] == '[') close = ']';
  if (text[0] == '(') close = ')';
  if (!close) return 0;
  const auto end = text.find(close, 1);
  if (end == std::string_view::npos || end == 1) return 0;
  for (std::size_t i = 1; i < end; ++i) {
    if (!ascii_digit(text[i])) return 0;
  }
  return end + 1;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = unicode::decode(s, i);
    if (!unicode::is_white_space(d.c)) break;
    i += d.len;
  }
  return s.substr(i);
}

}  // namespace

std::optional<std::string_view> strip_prefix(std::string_view text,
                                             std::span<const std::string_view> table) {
  for (std::string_view prefix : table) {
    if (text.size() <= prefix.size() || !starts_nocase(text, prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    rest.remove_prefix(counter(rest));
    if (rest.starts_with(':')) return trim_start(rest.substr(1));
    if (rest.starts_with(kFullWidthColon)) return trim_start(rest.substr(kFullWidthColon.size()));
  }
  return std::nullopt;
}

std::string thread_subject(std::string_view subject) {
  std::string_view rest = unicode::trim(subject);
  while (auto shorter = strip_prefix(rest, kReplyOrForward)) rest = *shorter;
  std::string joined;
  joined.reserve(rest.size());
  bool space = false;
  for (std::size_t i = 0; i < rest.size();) {
    const auto d = unicode::decode(rest, i);
    if (unicode::is_white_space(d.c)) {
      space = !joined.empty();
    } else {
      if (space) joined += ' ';
      space = false;
      joined.append(rest.substr(i, d.len));
    }
    i += d.len;
  }
  return lower_full(joined);
}

bool is_reply_subject(std::string_view subject) {
  return strip_prefix(trim_start(subject), kReply).has_value();
}

std::string lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    if (d.c == 0x130) {
      out += "i\xCC\x87";  // i and U+0307
    } else if (const char32_t l = unicode::to_lower(d.c); l != d.c) {
      unicode::append_utf8(out, l);
    } else {
      out.append(text.substr(i, d.len));  // unchanged bytes stay as they are
    }
    i += d.len;
  }
  return out;
}

}  // namespace orvel_mail
