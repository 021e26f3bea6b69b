#include "orvel_mail/encoded_words.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "orvel_mail/base64.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_mail {

namespace {

constexpr std::size_t kMostCharset = 40;

bool charset_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

struct Word {
  std::size_t begin = 0, end = 0;  // "=?" and the byte after "?="
  std::string_view charset;
  std::string bytes;  // decoded
};

// Where the white space characters and the "?=" pairs of a text stand, found
// in one pass, so that no candidate word searches the text again.
struct Marks {
  std::vector<std::size_t> blanks, closes;

  explicit Marks(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const orvel_text::Decoded d = orvel_text::decode(text, i);
      if (orvel_text::is_white_space(d.c)) blanks.push_back(i);
      if (text[i] == '?' && i + 1 < text.size() && text[i + 1] == '=') closes.push_back(i);
      i += d.len;
    }
  }

  // The first mark at or after `at`, or none.
  static std::optional<std::size_t> next(const std::vector<std::size_t>& v, std::size_t at) {
    auto it = std::lower_bound(v.begin(), v.end(), at);
    if (it == v.end()) return std::nullopt;
    return *it;
  }
};

std::optional<std::string> q_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && k + 2 < text.size()) {
      const int hi = orvel_text::hex_value(text[k + 1]), lo = orvel_text::hex_value(text[k + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      k += 2;
    } else {
      out += c;  // includes an "=" too close to the end for an escape
    }
  }
  return out;
}

// The encoded word that starts at `at` (where "=?" stands), or none.
std::optional<Word> word_at(std::string_view text, std::size_t at, const Marks& marks) {
  const std::size_t cs = at + 2;
  std::size_t i = cs;
  while (i < text.size() && i - cs <= kMostCharset && charset_byte(text[i])) ++i;
  if (i == cs || i - cs > kMostCharset || i >= text.size() || text[i] != '?') return std::nullopt;
  if (i + 2 >= text.size() || text[i + 2] != '?') return std::nullopt;
  const char enc = orvel_text::ascii_lower(text[i + 1]);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  const std::size_t data = i + 3;
  const auto close = Marks::next(marks.closes, data);
  if (!close) return std::nullopt;
  if (const auto blank = Marks::next(marks.blanks, data); blank && *blank < *close) return std::nullopt;
  const std::string_view payload = text.substr(data, *close - data);
  Word w{at, *close + 2, text.substr(cs, i - cs), {}};
  if (enc == 'b') {
    std::string plain(payload);
    std::erase(plain, '=');
    if (!base64::decode(plain, false, w.bytes)) return std::nullopt;
  } else {
    auto bytes = q_bytes(payload);
    if (!bytes) return std::nullopt;
    w.bytes = std::move(*bytes);
  }
  return w;
}

bool only_white_space(std::string_view gap) {
  for (std::size_t i = 0; i < gap.size();) {
    const orvel_text::Decoded d = orvel_text::decode(gap, i);
    if (!orvel_text::is_white_space(d.c)) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

std::optional<std::string> join_encoded_words(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::nullopt;
  const Marks marks(text);
  std::vector<Word> words;
  for (std::size_t at = text.find("=?"); at != std::string_view::npos; at = text.find("=?", at)) {
    if (auto w = word_at(text, at, marks)) {
      at = w->end;
      words.push_back(std::move(*w));
    } else {
      at += 2;
    }
  }
  std::string out;
  bool joined = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t j = i + 1;
    while (j < words.size() && orvel_text::ascii_iequals(words[j].charset, words[i].charset) &&
           only_white_space(text.substr(words[j - 1].end, words[j].begin - words[j - 1].end)))
      ++j;
    if (j - i >= 2) {
      if (!joined) out.reserve(text.size());
      std::string bytes;
      for (std::size_t k = i; k < j; ++k) bytes += words[k].bytes;
      out.append(text.substr(copied, words[i].begin - copied));
      out += "=?";
      out.append(words[i].charset);
      out += "?B?";
      out += base64::encode(bytes);
      out += "?=";
      copied = words[j - 1].end;
      joined = true;
    }
    i = j;
  }
  if (!joined) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace orvel_mail
