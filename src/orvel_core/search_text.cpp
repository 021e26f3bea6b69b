#include "orvel_core/search_text.hpp"

#include <algorithm>
#include <array>

#include "orvel_core/unicode.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_core::search_text {
namespace {

constexpr std::size_t kMaxSplitText = 1024;

using orvel_text::ascii_iequals;

// Lower-casing can make one of these words only from ASCII letters (the
// non-ASCII characters that lower-case to ASCII give "i" with a dot and "k"),
// so comparing without ASCII case is the same test.
bool iequals_any(std::string_view v, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return ascii_iequals(v, w); });
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 6> kIsKnown = {"read",      "unread",  "starred",
                                                      "unstarred", "waiting", "unanswered"};
constexpr std::array<std::string_view, 2> kHasKnown = {"attachment", "attachments"};

}  // namespace

std::vector<Token> tokens(std::string_view text) {
  std::vector<Token> out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unicode::Decoded d = unicode::decode(text, i);
    if (unicode::is_white_space(d.c)) {
      i += d.len;
      continue;
    }
    const std::size_t start = i;
    bool quoted = false;
    while (i < n) {
      d = unicode::decode(text, i);
      if (!quoted && unicode::is_white_space(d.c)) break;
      if (d.c == '"') quoted = !quoted;
      i += d.len;
    }
    const std::string_view raw = text.substr(start, i - start);

    Token t;
    t.start = start;
    t.end = i;
    const std::size_t colon = raw.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        std::all_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(colon), key_char)) {
      std::string key(raw.substr(0, colon));
      orvel_text::ascii_lower_in_place(key);
      t.key = std::move(key);
      t.value = strip_quotes(raw.substr(colon + 1));
    } else {
      t.value = strip_quotes(raw);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string engine_text(std::string_view text, std::span<const std::string> mine) {
  std::string out;
  out.reserve(text.size());
  // Every written token is non-empty, so an empty out means none written yet.
  const auto sep = [&] {
    if (!out.empty()) out.push_back(' ');
  };
  for (const Token& t : tokens(text)) {
    const std::string_view raw = text.substr(t.start, t.end - t.start);
    if (t.key && t.value.empty()) continue;
    if (raw.size() >= 2 && raw.front() == '-') continue;  // negations stay with the caller
    sep();
    if (!t.key) {
      out += raw;
      continue;
    }
    const std::string& key = *t.key;
    if ((key == "to" || key == "cc" || key == "from") && ascii_iequals(t.value, "me") &&
        !mine.empty()) {
      for (std::size_t i = 0; i < mine.size(); ++i) {
        if (i > 0) out += " OR ";
        out += key;
        out += ':';
        out += mine[i];
      }
    } else if (key == "is") {
      out += iequals_any(t.value, kIsKnown) ? raw : std::string_view(t.value);
    } else if (key == "has") {
      out += iequals_any(t.value, kHasKnown) ? raw : std::string_view(t.value);
    } else {
      out += raw;
    }
  }
  return out;
}

std::optional<std::string> unread_split_text(std::string_view query, std::string_view text) {
  if (text.empty() || text.size() > kMaxSplitText) return std::nullopt;
  const std::vector<Token> toks = tokens(query);
  for (auto it = toks.rbegin(); it != toks.rend(); ++it) {
    if (it->key != "is") continue;
    if (ascii_iequals(it->value, "read")) return std::nullopt;
    if (ascii_iequals(it->value, "unread")) break;
  }
  std::string out = "is:unread ";
  if (out.size() + text.size() > kMaxSplitText) return std::nullopt;
  out += text;
  return out;
}

}  // namespace orvel_core::search_text
