#include "orvel_core/know_text.hpp"

#include <algorithm>
#include <array>

#include "orvel_core/know_text_scan.hpp"
#include "orvel_core/unicode.hpp"

namespace orvel_core::know_text {
namespace {

using unicode::decode;
using unicode::is_white_space;

// Words that carry no content in a question. "don", "t" and "s" are what an
// apostrophe leaves of "don't" and "it's".
constexpr std::array<std::string_view, 133> kStopWords = {
    "a",        "an",     "the",          "and",   "or",     "but",    "of",     "to",
    "in",       "on",     "at",           "for",   "from",   "with",   "about",  "by",
    "as",       "into",   "over",         "after", "before", "than",   "then",   "so",
    "if",       "i",      "me",           "my",    "mine",   "we",     "us",     "our",
    "you",      "your",   "yours",        "he",    "him",    "his",    "she",    "her",
    "hers",     "it",     "its",          "they",  "them",   "their",  "this",   "that",
    "these",    "those",  "there",        "here",  "is",     "are",    "was",    "were",
    "be",       "been",   "being",        "am",    "do",     "does",   "did",    "done",
    "doing",    "has",    "have",         "had",   "having", "will",   "would",  "can",
    "could",    "should", "shall",        "may",   "might",  "must",   "what",   "when",
    "where",    "who",    "whom",         "whose", "which",  "why",    "how",    "any",
    "some",     "all",    "every",        "each",  "no",     "not",    "dont",   "don",
    "t",        "s",      "get",          "got",   "tell",   "told",   "say",    "said",
    "know",     "knew",   "let",          "lets",  "mail",   "email",  "emails", "message",
    "messages", "thread", "conversation", "inbox", "ever",   "again",  "please", "just",
    "still",    "also",   "yet",          "only",  "very",   "really", "much",   "many",
    "more",     "most",   "time",         "day",   "date",
};

constexpr std::size_t kMaxContentWords = 12;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The range [a, b) of text without whitespace at either end.
Sentence trimmed(std::string_view text, std::size_t a, std::size_t b) {
  const std::string_view t = unicode::trim(text.substr(a, b - a));
  const auto s = static_cast<std::size_t>(t.data() - text.data());
  return {s, s + t.size()};
}

// Whether a line feed at i ends a sentence: the text ends after it, or a blank
// line, a bullet or a list number follows.
bool line_feed_ends(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  std::size_t j = i + 1;
  while (j < n) {
    const unicode::Decoded d = decode(text, j);
    if (d.c == '\n' || !is_white_space(d.c)) break;
    j += d.len;
  }
  if (j == n) return true;
  const std::string_view rest = text.substr(j);
  if (rest[0] == '\n') return true;
  if (rest.starts_with("* ") || rest.starts_with("- ") || rest.starts_with("\u2022 ")) return true;
  std::size_t k = 0;
  while (k < rest.size() && is_ascii_digit(rest[k])) ++k;
  return k > 0 && k + 1 < rest.size() && (rest[k] == '.' || rest[k] == ')') && rest[k + 1] == ' ';
}

// The offset after the closing quotes and brackets that start at k.
std::size_t after_closers(std::string_view text, std::size_t k) {
  for (;;) {
    const std::string_view rest = text.substr(k);
    if (rest.empty()) return k;
    const char c = rest[0];
    if (c == '"' || c == '\'' || c == ')' || c == ']') {
      k += 1;
    } else if (rest.starts_with("\u2019") || rest.starts_with("\u201D")) {
      k += 3;
    } else {
      return k;
    }
  }
}

bool space_or_end(std::string_view text, std::size_t k) {
  return k >= text.size() || is_white_space(decode(text, k).c);
}

// Whether the period at i belongs to a list number ("1. "), a title ("Dr."),
// an initial ("J.") or the second period of "e.g." / "i.e.".
bool abbrev(std::string_view text, std::size_t i) {
  std::size_t w = i;
  while (w > 0) {
    std::size_t prev = 0;
    const unicode::Decoded d = unicode::decode_before(text, w, prev);
    if (!unicode::is_alphanumeric(d.c)) break;
    w = prev;
  }
  const std::string_view word = text.substr(w, i - w);

  if ((word.empty() || detail::digits_only(word)) && i + 1 < text.size() && text[i + 1] == ' ') {
    std::size_t p = w;
    while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t')) --p;
    if (p == 0 || text[p - 1] == '\n') return true;
  }
  if (word.empty()) return false;

  const unicode::Decoded first = decode(word, 0);
  if (first.len == word.size()) {
    if (detail::is_upper_initial(first.c)) return true;
    const char32_t low = unicode::to_lower(first.c);
    return w >= 2 && text[w - 1] == '.' && (low == 'e' || low == 'g' || low == 'i');
  }
  // Titles are two or three characters; anything longer cannot be one.
  if (word.size() > 12) return false;
  std::string low;
  detail::lower_into(low, word);
  return low == "mr" || low == "dr" || low == "st" || low == "mrs";
}

char32_t fold_lowered(char32_t c) {
  if (c < 0xE0 || c > 0xFF) return c;
  if (c <= 0xE5) return 'a';
  if (c == 0xE7) return 'c';
  if (c >= 0xE8 && c <= 0xEB) return 'e';
  if (c >= 0xEC && c <= 0xEF) return 'i';
  if (c == 0xF1) return 'n';
  if ((c >= 0xF2 && c <= 0xF6) || c == 0xF8) return 'o';
  if (c >= 0xF9 && c <= 0xFC) return 'u';
  if (c == 0xFD || c == 0xFF) return 'y';
  return c;
}

}  // namespace

namespace detail {

void lower_into(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = decode(text, i);
    if (d.c < 0x80) {
      out.push_back(static_cast<char>(unicode::to_lower(d.c)));
    } else if (d.c == unicode::kReplacement && d.len == 1) {
      out.push_back(text[i]);  // keep a stray byte as it is
    } else {
      unicode::append_utf8(out, unicode::to_lower(d.c));
    }
    i += d.len;
  }
}

void fold_into(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unicode::Decoded d = decode(text, i);
    if (d.c == unicode::kReplacement && d.len == 1) {
      out.push_back(text[i]);
    } else {
      unicode::append_utf8(out, fold(d.c));
    }
    i += d.len;
  }
}

void WordList::assign(std::string_view text, bool folded) {
  buf_.clear();
  items_.clear();
  each_word(text, [&](std::size_t start, std::size_t end) {
    const std::size_t lo = buf_.size();
    if (folded) {
      fold_into(buf_, text.substr(start, end - start));
    } else {
      lower_into(buf_, text.substr(start, end - start));
    }
    items_.push_back({start, end, lo, buf_.size()});
  });
}

std::size_t written_chars(std::string_view text, std::size_t start, std::size_t end) {
  const std::string_view t = unicode::trim(text.substr(start, end - start));
  std::size_t n = 0;
  bool in_space = false;
  for (std::size_t i = 0; i < t.size();) {
    const unicode::Decoded d = decode(t, i);
    const bool space = is_white_space(d.c);
    if (!space || !in_space) ++n;
    in_space = space;
    i += d.len;
  }
  return n;
}

}  // namespace detail

std::vector<Word> words_of(std::string_view text) {
  std::vector<Word> out;
  detail::each_word(text, [&](std::size_t start, std::size_t end) {
    Word w;
    w.start = start;
    w.end = end;
    detail::lower_into(w.text, text.substr(start, end - start));
    out.push_back(std::move(w));
  });
  return out;
}

char32_t fold(char32_t c) {
  return fold_lowered(unicode::to_lower(c));
}

std::vector<Sentence> sentences(std::string_view text) {
  std::vector<Sentence> out;
  const std::size_t n = text.size();
  std::size_t start = 0;
  const auto close = [&](std::size_t brk) {
    const Sentence s = trimmed(text, start, brk);
    if (s.start < s.end) out.push_back(s);
    start = brk;
  };
  constexpr std::size_t kNone = std::string_view::npos;

  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    std::size_t next = i + 1;
    std::size_t brk = kNone;
    if (c == '\n') {
      if (line_feed_ends(text, i)) brk = i;
    } else if (c == '!' || c == '?') {
      const std::size_t k = after_closers(text, i + 1);
      if (space_or_end(text, k)) brk = k;
    } else if (c == '.') {
      const bool decimal =
          i > 0 && i + 1 < n && is_ascii_digit(text[i - 1]) && is_ascii_digit(text[i + 1]);
      if (!decimal && !abbrev(text, i)) {
        const std::size_t k = after_closers(text, i + 1);
        if (space_or_end(text, k)) brk = k;
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      next = i + decode(text, i).len;
    }
    if (brk != kNone) {
      close(brk);
      i = std::max(brk, next);
    } else {
      i = next;
    }
  }
  close(n);
  return out;
}

std::string written(std::string_view text, std::size_t start, std::size_t end) {
  if (start >= end || end > text.size() || !unicode::is_boundary(text, start) ||
      !unicode::is_boundary(text, end)) {
    return {};
  }
  const std::string_view t = unicode::trim(text.substr(start, end - start));
  std::string out;
  out.reserve(t.size());
  bool in_space = false;
  for (std::size_t i = 0; i < t.size();) {
    const unicode::Decoded d = decode(t, i);
    if (is_white_space(d.c)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.append(t.substr(i, d.len));
      in_space = false;
    }
    i += d.len;
  }
  return out;
}

std::string cut(std::string_view text, std::size_t max) {
  // Walk at most max + 1 characters, noting where the first max - 1 end and
  // where the last whitespace among them starts.
  std::size_t i = 0;
  std::size_t count = 0;
  std::size_t prefix_end = 0;
  std::size_t last_space = std::string_view::npos;
  while (i < text.size() && count <= max) {
    const unicode::Decoded d = decode(text, i);
    if (count + 1 < max) {
      if (is_white_space(d.c)) last_space = i;
      prefix_end = i + d.len;
    }
    i += d.len;
    ++count;
  }
  if (count <= max) return std::string(text);

  std::string_view prefix = text.substr(0, prefix_end);
  if (last_space != std::string_view::npos) prefix = prefix.substr(0, last_space);
  std::string out(unicode::trim_end(prefix));
  out += "\u2026";
  return out;
}

std::string own_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto trimmed_line = [&](std::size_t from, std::size_t& next) {
    const std::size_t nl = text.find('\n', from);
    const std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    next = nl == std::string_view::npos ? std::string_view::npos : nl + 1;
    return std::pair{text.substr(from, stop - from), unicode::trim(text.substr(from, stop - from))};
  };

  bool first = true;
  std::string_view prev;        // the previous line, trimmed
  bool prev_in_out = false;     // whether the previous line went into out
  std::size_t before_prev = 0;  // out's length before the previous line went in
  bool any = false;             // whether out holds a line yet
  std::size_t pos = 0;
  while (pos != std::string_view::npos) {
    std::size_t next = 0;
    const auto [line, t] = trimmed_line(pos, next);

    bool keep = true;
    bool stop = false;
    if (t.empty()) {
      keep = true;
    } else if (t.starts_with(">")) {
      keep = false;
    } else if (t == "--" || t.starts_with("-----Original Message-----") ||
               (t.starts_with("On ") && t.ends_with("wrote:"))) {
      stop = true;
    } else if (t.starts_with("From: ") && (first || prev.empty())) {
      std::size_t at = next;
      for (int k = 0; k < 4 && at != std::string_view::npos && !stop; ++k) {
        std::size_t after = 0;
        const std::string_view ahead = trimmed_line(at, after).second;
        stop = ahead.starts_with("Sent: ") || ahead.starts_with("Date: ");
        at = after;
      }
    } else if (t.ends_with("wrote:") && !first && prev.starts_with("On ")) {
      // An attribution broken over two lines: its first half went in already.
      if (prev_in_out) out.resize(before_prev);
      stop = true;
    }
    if (stop) break;

    if (keep) {
      before_prev = out.size();
      if (any) out.push_back('\n');
      out.append(line);
      any = true;
    }
    prev_in_out = keep;
    prev = t;
    first = false;
    pos = next;
  }
  out.resize(unicode::trim_end(out).size());
  return out;
}

std::vector<std::string> content_words(std::string_view question) {
  std::vector<std::string> out;
  detail::WordList words;
  words.assign(question);
  for (std::size_t i = 0; i < words.size() && out.size() < kMaxContentWords; ++i) {
    const std::string_view w = words[i];
    if (detail::one_of(kStopWords, w)) continue;
    if (decode(w, 0).len == w.size() && !is_ascii_digit(w[0])) continue;
    if (std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.emplace_back(w);
  }
  return out;
}

}  // namespace orvel_core::know_text
