#include "orvel_core/signin.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "orvel_domain/hosts.hpp"
#include "orvel_domain/statics.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_core::signin {
namespace {

using orvel_domain::statics::cut_utf8;
using orvel_text::is_white_space;
using orvel_text::next_char;
using orvel_text::trim_white_space;

constexpr std::size_t kSubjectCut = 512;
constexpr std::size_t kPreviewCut = 600;
constexpr std::size_t kHtmlCut = 512 * 1024;
constexpr std::size_t kTextCut = 16 * 1024;
constexpr std::size_t kWindowCut = 48;
constexpr std::size_t kLookBack = 160;
constexpr std::size_t kMaxLink = 2048;

constexpr std::array<std::string_view, 9> kNotSignIn = {
    "newsletter", "digest", "receipt", "invoice", "order",
    "unsubscribe", "webinar", "sale", "statement",
};

constexpr std::array<std::string_view, 17> kSignInPhrases = {
    "sign in",           "sign-in",           "signin",
    "signing in",        "log in",            "log-in",
    "login",             "magic link",        "verify your email",
    "confirm your email", "verify your account", "confirm your account",
    "verification code", "security code",     "one-time",
    "passcode",          "device code",
};

constexpr std::array<std::string_view, 11> kAnchorStarts = {
    "sign in", "sign-in", "log in",      "log-in",          "login",          "verify",
    "confirm", "continue to", "continue signing in", "open magic link", "magic link",
};

constexpr std::array<std::string_view, 7> kBeforeLink = {
    "sign in", "signing in", "log in", "login", "magic link", "verify", "confirm",
};

constexpr std::array<std::string_view, 5> kLastsPhrases = {
    "expire", "valid for", "good for", "only work for", "works for",
};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using orvel_text::ascii_lower;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    std::size_t at = s.find(from, i);
    if (at == std::string::npos) break;
    out.append(s, i, at - i);
    out.append(to);
    i = at + from.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

// Runs of white space made one space, none at either end.
std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = next_char(s, i, cp);
    if (is_white_space(cp)) {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The text of an anchor with its markup dropped: "<" and ">" never copied,
// and nothing from a "<" up to the next ">".
std::string strip_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out.push_back(c);
  }
  return out;
}

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& starts) {
  for (auto p : starts)
    if (s.starts_with(p)) return true;
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

template <std::size_t N>
bool has_any(std::string_view s, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (has(s, w)) return true;
  return false;
}

std::optional<std::string> anchor_link(std::string_view html,
                                       std::optional<std::string_view> sender) {
  const std::string_view h = cut_utf8(html, kHtmlCut);
  const std::string l = ascii_lower(h);  // positions found here read h, so links keep their case
  std::size_t pos = 0;
  while (true) {
    std::size_t a = l.find("<a", pos);
    if (a == std::string::npos) return std::nullopt;
    pos = a + 2;
    std::size_t gt = l.find('>', a);
    if (gt == std::string::npos) return std::nullopt;
    std::string_view tag = std::string_view(l).substr(a, gt - a);
    std::size_t href = tag.find("href=");
    if (href == std::string_view::npos) continue;
    std::size_t start = a + href + 5;
    std::size_t end = gt;
    if (start < gt && (h[start] == '"' || h[start] == '\'')) {
      const char quote = h[start];
      ++start;
      std::size_t q = h.substr(0, gt).find(quote, start);
      if (q != std::string_view::npos) end = q;
    } else {
      std::size_t sp = h.substr(0, gt).find(' ', start);
      if (sp != std::string_view::npos) end = sp;
    }
    std::string url = decode(trim_white_space(h.substr(start, end - start)));
    std::size_t close = l.find("</a", gt);
    if (close == std::string::npos) continue;
    std::string inner =
        collapse(ascii_lower(decode(strip_markup(h.substr(gt + 1, close - gt - 1)))));
    if (starts_with_any(inner, kAnchorStarts) && own(url, sender)) return url;
  }
}

std::optional<std::string> plain_link(std::string_view text,
                                      std::optional<std::string_view> sender) {
  const std::string_view t = cut_utf8(text, kTextCut);
  const std::string tl = ascii_lower(t);
  std::size_t pos = 0;
  while (true) {
    std::size_t b = tl.find("https://", pos);
    if (b == std::string::npos) return std::nullopt;
    pos = b + 8;
    std::string_view url = text_link(t.substr(b));
    std::size_t from = b > kLookBack ? b - kLookBack : 0;
    while (from > 0 && (static_cast<unsigned char>(tl[from]) & 0xC0) == 0x80) --from;
    std::string_view window = std::string_view(tl).substr(from, b - from);
    if (contains_any(window, kBeforeLink) && own(url, sender)) return std::string(url);
  }
}

std::optional<std::int64_t> number_word(std::string_view w) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 9> kWords = {{
      {"a", 1}, {"an", 1}, {"one", 1}, {"two", 2}, {"five", 5},
      {"ten", 10}, {"fifteen", 15}, {"twenty", 20}, {"thirty", 30},
  }};
  for (const auto& [word, n] : kWords)
    if (w == word) return n;
  bool negative = false;
  if (!w.empty() && (w.front() == '+' || w.front() == '-')) {
    negative = w.front() == '-';
    w.remove_prefix(1);
  }
  if (w.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything above the limit is refused, so stop counting there.
    if (v <= 1440) v = v * 10 + (c - '0');
  }
  if (negative || v < 1 || v > 1440) return std::nullopt;
  return v;
}

std::optional<std::int64_t> unit_factor(std::string_view w) {
  if (w.size() > 2 && w.starts_with("min")) return 60'000;
  if (w == "hr" || w == "hrs" || (w.size() >= 4 && w.starts_with("hour"))) return 3'600'000;
  return std::nullopt;
}

}  // namespace

bool has(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    std::size_t end = at + word.size();
    bool before = at > 0 && is_ascii_alnum(text[at - 1]);
    bool after = end < text.size() && is_ascii_alnum(text[end]);
    if (!before && !after) return true;
    from = end;
  }
}

bool intent(std::string_view subject, std::string_view preview) {
  const std::string s = ascii_lower(cut_utf8(subject, kSubjectCut));
  if (has_any(s, kNotSignIn)) return false;
  const std::string p = ascii_lower(cut_utf8(preview, kPreviewCut));
  return has_any(s, kSignInPhrases) || has_any(p, kSignInPhrases);
}

std::string decode(std::string_view text) {
  std::string s(text);
  replace_all(s, "&amp;", "&");
  replace_all(s, "&#38;", "&");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&nbsp;", " ");
  return s;
}

std::optional<std::string> host(std::string_view link) {
  if (!link.starts_with("https://")) return std::nullopt;
  std::string_view authority = link.substr(8);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view h = authority.substr(0, authority.find(':'));
  if (h.empty() || h.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(h);
}

std::string registrable(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::vector<std::string_view> labels;
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = host.find('.', start);
    std::size_t end = dot == std::string_view::npos ? host.size() : dot;
    if (end > start) labels.push_back(host.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::size_t n = labels.size();
  std::size_t keep = 2;
  if (n >= 3 && labels[n - 1].size() == 2) {
    static constexpr std::array<std::string_view, 8> kSecond = {"co",  "ac",  "ne",  "or",
                                                                "com", "org", "net", "gov"};
    for (auto s : kSecond)
      if (labels[n - 2] == s) keep = 3;
  }
  std::string out;
  for (std::size_t i = n - std::min(keep, n); i < n; ++i) {
    if (!out.empty()) out.push_back('.');
    out.append(labels[i]);
  }
  return ascii_lower(out);
}

bool own(std::string_view link, std::optional<std::string_view> sender) {
  std::optional<std::string> h = host(link);
  if (!h || !sender) return false;
  std::size_t at = sender->rfind('@');
  if (at == std::string_view::npos) return false;
  return registrable(*h) == registrable(sender->substr(at + 1));
}

std::string_view text_link(std::string_view from) {
  std::size_t end = 0;
  while (end < from.size()) {
    char32_t cp;
    std::size_t len = next_char(from, end, cp);
    if (is_white_space(cp) || cp == '"' || cp == '\'' || cp == ')' || cp == '<' || cp == '>') {
      break;
    }
    end += len;
  }
  std::string_view url = from.substr(0, end);
  while (!url.empty() &&
         (url.back() == '.' || url.back() == ',' || url.back() == ':' || url.back() == ';')) {
    url.remove_suffix(1);
  }
  return url;
}

std::optional<std::string> link(std::optional<std::string_view> html, std::string_view text,
                                std::optional<std::string_view> sender) {
  std::optional<std::string> found;
  if (html) found = anchor_link(*html, sender);
  if (!found) found = plain_link(text, sender);
  if (found && found->size() > kMaxLink) return std::nullopt;
  return found;
}

std::optional<std::int64_t> duration(std::string_view window) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) words.push_back(window.substr(start, end - start));
  };
  for (std::size_t i = 0; i < window.size();) {
    char32_t cp;
    std::size_t len = next_char(window, i, cp);
    if (is_white_space(cp) || cp == ',' || cp == '.') {
      flush(i);
      start = i + len;
    }
    i += len;
  }
  flush(window.size());
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::optional<std::int64_t> n = number_word(words[i]);
    if (!n) continue;
    if (std::optional<std::int64_t> f = unit_factor(words[i + 1])) return *n * *f;
  }
  return std::nullopt;
}

std::optional<std::int64_t> lasts(std::string_view text) {
  const std::string t = ascii_lower(cut_utf8(text, kTextCut));
  const std::string_view tv = t;
  for (auto phrase : kLastsPhrases) {
    for (std::size_t at = tv.find(phrase); at != std::string_view::npos;
         at = tv.find(phrase, at + phrase.size())) {
      if (auto d = duration(cut_utf8(tv.substr(at), kWindowCut))) return d;
    }
  }
  return std::nullopt;
}

}  // namespace orvel_core::signin
