#include "orvel_mail/encoded_words.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "orvel_mail/base64.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_mail {

namespace {

// Longer charset names are not looked for; it keeps each attempt short.
constexpr std::size_t kMostCharset = 64;

bool space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Word {
  std::size_t begin = 0, end = 0;  // the whole "=?...?=" in the text
  std::string_view charset;
  std::string bytes;  // decoded
};

// The first place at or after a position where `needle` starts (or, with
// `any_of`, where any of its bytes is), remembered between questions so that
// a long text is searched once, not once per "=?". Questions move forward,
// or back by less than a charset's length, which is only searched again.
class Finder {
 public:
  Finder(std::string_view text, std::string_view needle, bool any_of) : text_(text), needle_(needle), any_of_(any_of) {}

  std::size_t at(std::size_t q) {
    if (has_ && q >= from_ && q <= pos_) return pos_;
    if (has_ && q < from_) {
      // Only [q, from_) is new ground.
      const std::size_t len = std::min(text_.size(), from_ + needle_.size() - 1) - q;
      const std::size_t hit = find(text_.substr(q, len));
      if (hit != std::string_view::npos) pos_ = q + hit;
      from_ = q;
      return pos_;
    }
    has_ = true;
    from_ = q;
    const std::size_t hit = find(text_.substr(std::min(q, text_.size())));
    pos_ = hit == std::string_view::npos ? text_.size() : q + hit;
    return pos_;
  }

 private:
  std::size_t find(std::string_view in) const { return any_of_ ? in.find_first_of(needle_) : in.find(needle_); }

  std::string_view text_, needle_;
  bool any_of_;
  bool has_ = false;
  std::size_t from_ = 0, pos_ = 0;  // the first hit at or after from_ is pos_
};

// The encoded word at `at` (which holds "=?"), decoded; none when none
// starts there.
std::optional<Word> word_at(std::string_view text, std::size_t at, Finder& close, Finder& blank) {
  std::size_t i = at + 2;
  const std::size_t cs = i;
  while (i < text.size() && i - cs <= kMostCharset && text[i] != '?' && !space(text[i])) ++i;
  if (i == cs || i >= text.size() || text[i] != '?') return std::nullopt;
  std::string_view charset = text.substr(cs, i - cs);
  if (i + 2 >= text.size() || text[i + 2] != '?') return std::nullopt;
  const char enc = orvel_text::ascii_lower(text[i + 1]);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  const std::size_t data = i + 3;
  const std::size_t end = close.at(data);
  if (end >= text.size() || blank.at(data) < end) return std::nullopt;
  std::string_view payload = text.substr(data, end - data);
  Word w{at, end + 2, charset, {}};
  if (enc == 'b') {
    // Encoders differ on padding; both forms are taken.
    if (!base64::decode(payload, true, w.bytes) && !base64::decode(payload, false, w.bytes)) return std::nullopt;
  } else {
    w.bytes.reserve(payload.size());
    for (std::size_t k = 0; k < payload.size(); ++k) {
      const char c = payload[k];
      if (c == '_') {
        w.bytes += ' ';
      } else if (c == '=' && k + 2 < payload.size() && orvel_text::hex_value(payload[k + 1]) >= 0 &&
                 orvel_text::hex_value(payload[k + 2]) >= 0) {
        w.bytes += static_cast<char>(orvel_text::hex_value(payload[k + 1]) * 16 + orvel_text::hex_value(payload[k + 2]));
        k += 2;
      } else {
        w.bytes += c;
      }
    }
  }
  return w;
}

}  // namespace

std::optional<std::string> join_encoded_words(std::string_view text) {
  std::vector<Word> words;
  Finder close(text, "?=", false), blank(text, " \t\r\n", true);
  for (std::size_t at = text.find("=?"); at != std::string_view::npos; at = text.find("=?", at)) {
    if (auto w = word_at(text, at, close, blank)) {
      at = w->end;
      words.push_back(std::move(*w));
    } else {
      at += 2;
    }
  }
  std::string out;
  bool merged = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t j = i + 1;
    while (j < words.size() && orvel_text::ascii_iequals(words[j].charset, words[i].charset)) {
      bool only_space = true;
      for (std::size_t k = words[j - 1].end; k < words[j].begin && only_space; ++k) only_space = space(text[k]);
      if (!only_space) break;
      ++j;
    }
    if (j - i >= 2) {
      std::string bytes;
      for (std::size_t k = i; k < j; ++k) bytes += words[k].bytes;
      out.append(text.substr(copied, words[i].begin - copied));
      out += "=?";
      out.append(words[i].charset);
      out += "?B?";
      out += base64::encode(bytes);
      out += "?=";
      copied = words[j - 1].end;
      merged = true;
    }
    i = j;
  }
  if (!merged) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace orvel_mail
