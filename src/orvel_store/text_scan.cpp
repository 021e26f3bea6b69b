// Previews: a message body, a stored preview or a display name scanned into
// one short line. Every construct that does not match its rule is written as
// literal text, so any input yields a preview; the tag and bracket rules look
// for their closing character only within 400 bytes, so a stray '<' or '['
// never swallows the rest of a long text.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "orvel_core/unicode.hpp"
#include "orvel_store/intent.hpp"
#include "orvel_store/text.hpp"
#include "orvel_text/control.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store::text {

namespace {

namespace unicode = orvel_core::unicode;

// How far a tag's '>' or a bracket's ']' may be looked for.
constexpr std::size_t kWindow = 400;

bool invisible_char(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x2800 ||
         c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// The zero-width joiner and the variation selectors: they shape the emoji
// before them and are kept only there.
bool joiner_char(char32_t c) { return c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F); }

bool scan_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool scan_digit(char c) { return c >= '0' && c <= '9'; }

bool scan_starts(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != head[i]) return false;
  }
  return true;
}

struct Reference {
  std::string_view name;
  char32_t c;
};

// Names are case-sensitive. Spaces become the pending separator and the
// zero-width ones U+200B, which is dropped; the quote pairs are each one
// character on purpose.
constexpr Reference kReferences[] = {
    {"lt", '<'},        {"gt", '>'},        {"amp", '&'},       {"quot", '"'},
    {"apos", '\''},     {"nbsp", ' '},      {"ensp", ' '},      {"emsp", ' '},
    {"thinsp", ' '},    {"zwj", 0x200B},    {"zwnj", 0x200B},   {"shy", 0x200B},
    {"lrm", 0x200B},    {"rlm", 0x200B},    {"reg", 0xAE},      {"copy", 0xA9},
    {"bull", 0xB7},     {"middot", 0xB7},   {"rsquo", 0x2019},  {"lsquo", 0x2019},
    {"rdquo", 0x201C},  {"ldquo", 0x201C},  {"mdash", 0x2014},  {"ndash", 0x2013},
    {"trade", 0x2122},  {"hellip", 0x2026},
};

// A numeric reference's digits as an unsigned 32-bit number, one leading '+'
// allowed; a scalar value only.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::optional<char32_t> reference(std::string_view name) {
  for (const auto& r : kReferences) {
    if (r.name == name) return r.c;
  }
  return numeric_reference(name);
}

// The end (after its '>') of the tag that begins at `at`, else 0.
std::size_t tag_end(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return 0;
  const char next = text[at + 1];
  if (!scan_alpha(next) && next != '/' && next != '!') return 0;
  const std::string_view window = text.substr(at + 1, kWindow);
  const std::size_t close = window.find('>');
  if (close == std::string_view::npos) return 0;
  const std::string_view content = window.substr(0, close);
  if (content.find('<') != std::string_view::npos) return 0;
  if (!content.starts_with("!--")) {
    const std::size_t first = content.find_first_not_of("/!");
    if (first == std::string_view::npos) return 0;
    if (!scan_alpha(content[first]) && !scan_digit(content[first])) return 0;
  }
  return at + 1 + close + 1;
}

// The first ']' of `rest` within the window with no line feed before it.
std::optional<std::size_t> bracket_close(std::string_view rest) {
  const std::string_view window = rest.substr(0, kWindow);
  const std::size_t close = window.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  if (window.substr(0, close).find('\n') != std::string_view::npos) return std::nullopt;
  return close;
}

bool scan_digits(std::string_view s, std::size_t most) {
  return !s.empty() && s.size() <= most && std::all_of(s.begin(), s.end(), scan_digit);
}

// What a '[' at `at` begins: nothing, a construct to drop up to `end`, or a
// label to scan before going on at `end`.
struct Bracket {
  std::size_t end = 0;  // 0: no construct
  std::optional<std::string_view> label;
};

Bracket bracket(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at + 1);
  const auto close = bracket_close(rest);
  // An inline-image placeholder.
  if (close && (scan_starts(rest, "cid:") || scan_starts(rest, "image:"))) {
    return {at + 1 + *close + 1, std::nullopt};
  }
  // A reference definition: "[12]: http://...".
  if (const std::size_t first = rest.substr(0, 9).find(']');
      first != std::string_view::npos && scan_digits(rest.substr(0, first), 8) &&
      first + 1 < rest.size() && rest[first + 1] == ':') {
    std::size_t i = first + 2;
    while (i < rest.size()) {
      const auto d = unicode::decode(rest, i);
      if (!unicode::is_white_space(d.c)) break;
      i += d.len;
    }
    if (web(rest.substr(i))) return {at + 1 + i + url_end(rest.substr(i)), std::nullopt};
  }
  // A labelled link: "[label](target)" or "[label][3]".
  if (close) {
    const std::string_view label = rest.substr(0, *close);
    const std::string_view after = rest.substr(*close + 1);
    if (after.starts_with('(')) {
      const std::string_view inner = after.substr(1, kWindow);
      const std::size_t end = inner.find(')');
      if (end != std::string_view::npos && end >= 1) {
        const std::string_view target = inner.substr(0, end);
        if (target.find('\n') == std::string_view::npos &&
            (web(target) || (target.size() >= 7 && scan_starts(target, "mailto:")))) {
          return {at + 1 + *close + 1 + 1 + end + 1, label};
        }
      }
    } else if (after.starts_with('[')) {
      const std::size_t end = after.substr(1, 9).find(']');
      if (end != std::string_view::npos && scan_digits(after.substr(1, end), 8)) {
        return {at + 1 + *close + 1 + 1 + end + 1, label};
      }
    }
  }
  return {};
}

}  // namespace

void Out::literal(char32_t c) {
  if (space && !text.empty()) {
    text += ' ';
    ++written;
  }
  space = false;
  unicode::append_utf8(text, c);
  ++written;
  last = c;
}

void Out::push(char32_t c) {
  if (unicode::is_white_space(c)) {
    space = true;
    return;
  }
  if (joiner_char(c)) {
    const bool after_visible = written > 0 && last >= 0x80 && !unicode::is_white_space(last) &&
                               !invisible_char(last) && !joiner_char(last);
    if (after_visible) literal(c);
    return;
  }
  if (invisible_char(c) || orvel_text::is_control(c)) return;
  literal(c);
}

bool web(std::string_view text) {
  return (text.size() >= 7 && scan_starts(text, "http://")) ||
         (text.size() >= 8 && scan_starts(text, "https://")) ||
         (text.size() >= 4 && scan_starts(text, "www."));
}

bool word_start(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  std::size_t start = 0;
  const char32_t c = unicode::decode_before(text, pos, start).c;
  return !(unicode::is_alphanumeric(c) || c == '-' || c == '.' || c == '@' || c == '_');
}

std::size_t url_end(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    const auto d = unicode::decode(text, end);
    if (unicode::is_white_space(d.c) || d.c == '"' || d.c == '\'' || d.c == '<' || d.c == '>') {
      break;
    }
    end += d.len;
  }
  const std::string_view link = text.substr(0, end);
  auto count = [&](char c) { return static_cast<std::size_t>(std::count(link.begin(), link.end(), c)); };
  std::size_t open_square = count('['), close_square = count(']');
  std::size_t open_round = count('('), close_round = count(')');
  while (end > 0) {
    const char c = text[end - 1];
    if (std::strchr(".,;:!?", c) != nullptr) {
      --end;
    } else if (c == ']' && close_square > open_square) {
      --end;
      --close_square;
    } else if (c == ')' && close_round > open_round) {
      --end;
      --close_round;
    } else {
      break;
    }
  }
  return end;
}

std::optional<std::string_view> only_url(std::string_view text) {
  std::string_view t = unicode::trim(text);
  while (!t.empty()) {
    std::size_t start = 0;
    const char32_t c = unicode::decode_before(t, t.size(), start).c;
    const bool closing = c != 0 && c < 0x80 && std::strchr(".,;:!?)]}", static_cast<char>(c));
    if (!closing && !unicode::is_white_space(c)) break;
    t = t.substr(0, start);
  }
  if (!web(t)) return std::nullopt;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = unicode::decode(t, i);
    if (unicode::is_white_space(d.c)) return std::nullopt;
    i += d.len;
  }
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
    t.remove_prefix(scheme + 3);
  }
  if (const auto at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
  t = t.substr(0, t.find_first_of("#/?"));
  if (t.empty()) return std::nullopt;
  return t;
}

void scan(Out& out, std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  // Moves on to the first character at or after byte `pos`.
  auto skip = [&](std::size_t pos) {
    while (i < pos && i < text.size()) i += unicode::decode(text, i).len;
  };
  while (i < text.size()) {
    if (out.written >= limit) return;
    const auto d = unicode::decode(text, i);
    const std::size_t pos = i;
    switch (d.c) {
      case '&': {
        // The name runs to the first ';' and has 2 to 11 bytes.
        const std::string_view after = text.substr(pos + 1, 12);
        const std::size_t semi = after.find(';');
        if (semi != std::string_view::npos && semi >= 2) {
          if (const auto c = reference(after.substr(0, semi))) {
            out.push(*c);
            skip(pos + 1 + semi + 1);
            continue;
          }
        }
        out.literal('&');
        i = pos + 1;
        continue;
      }
      case '<':
        if (const std::size_t end = tag_end(text, pos); end != 0) {
          out.space = true;
          skip(end);
        } else {
          out.literal('<');
          i = pos + 1;
        }
        continue;
      case 'h':
      case 'H':
      case 'w':
      case 'W': {
        const std::string_view rest = text.substr(pos);
        if (web(rest) && word_start(text, pos)) {
          // The link and the space before it vanish.
          out.space = false;
          skip(pos + std::max<std::size_t>(url_end(rest), 1));
          continue;
        }
        break;
      }
      case '[': {
        const Bracket b = bracket(text, pos);
        if (b.end == 0) {
          out.literal('[');
          i = pos + 1;
          continue;
        }
        if (b.label) {
          scan(out, *b.label, limit);
        } else {
          out.space = false;
        }
        skip(b.end);
        continue;
      }
      default:
        break;
    }
    out.push(d.c);
    i += d.len;
  }
}

std::string preview(std::string_view text, std::size_t limit) {
  if (const auto host = only_url(text)) {
    // A slice of the input: bytes that are no UTF-8 are replaced as scanning would.
    std::string out;
    orvel_text::append_lossy_utf8_per_byte(out, intent::prefix_of(*host, limit));
    return out;
  }
  Out out;
  out.text.reserve(limit > text.size() / 4 ? text.size() : limit * 4);
  scan(out, text, limit);
  return std::move(out.text);
}

}  // namespace orvel_store::text
