// The checks a model's reply must pass: a written answer citing only the
// sources it was given, and a rewritten search that adds operators but no
// words the person did not type.

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "orvel_core/unicode.hpp"
#include "orvel_engine/read/ask.hpp"
#include "orvel_text/ascii.hpp"
#include "orvel_text/space.hpp"

namespace orvel_engine::knowing {

namespace {

namespace uc = orvel_core::unicode;
using orvel_api::know::Asked;

// The text without alphanumeric-less characters at either end.
std::string_view alnum_core(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto d = uc::decode(text, start);
    if (uc::is_alphanumeric(d.c)) break;
    start += d.len;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t before = 0;
    const auto d = uc::decode_before(text, end, before);
    if (uc::is_alphanumeric(d.c)) break;
    end = before;
  }
  return text.substr(start, end - start);
}

// An unsigned decimal number, optionally after "+", that fits 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The numbers of a citation's brackets, split at commas and spaces; none
// when a piece is no number or nothing is left.
std::optional<std::vector<std::uint64_t>> cited_numbers(std::string_view inside) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (start <= inside.size()) {
    const std::size_t stop = std::min(inside.find_first_of(", ", start), inside.size());
    const std::string_view piece = inside.substr(start, stop - start);
    if (!piece.empty()) {
      auto n = decimal(piece);
      if (!n) return std::nullopt;
      out.push_back(*n);
    }
    start = stop + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Lower case with the accents of the common Latin letters folded away.
char32_t search_fold(char32_t c) {
  c = uc::to_lower(c);
  switch (c) {
    case U'à': case U'á': case U'â': case U'ä': case U'å':
      return U'a';
    case U'ç':
      return U'c';
    case U'è': case U'é': case U'ê': case U'ë':
      return U'e';
    case U'ì': case U'í': case U'î': case U'ï':
      return U'i';
    case U'ñ':
      return U'n';
    case U'ò': case U'ó': case U'ô': case U'ö': case U'ø':
      return U'o';
    case U'ù': case U'ú': case U'û': case U'ü':
      return U'u';
    default:
      return c;
  }
}

// The folded words of a text, split at every character that is not
// alphanumeric.
std::set<std::string, std::less<>> search_words(std::string_view text) {
  std::set<std::string, std::less<>> out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = uc::decode(text, i);
    i += d.len;
    const char32_t c = search_fold(d.c);
    if (uc::is_alphanumeric(c)) {
      uc::append_utf8(word, c);
    } else if (!word.empty()) {
      out.insert(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.insert(std::move(word));
  return out;
}

// Whether the text has words and every one is among `known`.
bool only_known_words(std::string_view text, const std::set<std::string, std::less<>>& known) {
  const auto words = search_words(text);
  return !words.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& w) { return known.contains(w); });
}

std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  const std::string lower = orvel_text::ascii_lower(value);
  return std::find(allowed.begin(), allowed.end(), lower) != allowed.end();
}

// A date written year-month-day with 4, 2 and 2 characters.
bool search_date(std::string_view value) {
  std::array<std::string_view, 3> parts;
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = value.find('-', start);
    if (n == parts.size()) return false;
    parts[n++] = value.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (n != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2) return false;
  const auto year = decimal(parts[0]);
  const auto month = decimal(parts[1]);
  const auto day = decimal(parts[2]);
  return year && month && day && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31;
}

bool accepted_operator(std::string_view token, const std::set<std::string, std::less<>>& known) {
  const std::size_t colon = token.find(':');
  const std::string key = orvel_text::ascii_lower(token.substr(0, colon));
  const std::string_view value = trim_char(token.substr(colon + 1), '"');
  if (key == "from" || key == "to" || key == "subject") return only_known_words(value, known);
  if (key == "is") return one_of(value, {"starred", "unread"});
  if (key == "in") return one_of(value, {"sent", "spam", "inbox", "trash", "drafts", "archive"});
  if (key == "has") return orvel_text::ascii_iequals(value, "attachment");
  if (key == "before" || key == "after") return search_date(value);
  if (key == "filename")
    return !value.empty() && value.size() <= 8 && std::all_of(value.begin(), value.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
  return false;
}

// A plain word of the search, without the punctuation at its end; none when
// it is not one.
std::optional<std::string_view> accepted_word(std::string_view token, const std::set<std::string, std::less<>>& known) {
  while (!token.empty() && (token.back() == ',' || token.back() == '.' || token.back() == ';')) token.remove_suffix(1);
  for (std::size_t i = 0; i < token.size();) {
    const auto d = uc::decode(token, i);
    if (!uc::is_alphanumeric(d.c) && d.c != U'\'' && d.c != U'’') return std::nullopt;
    i += d.len;
  }
  if (token == "OR" || !only_known_words(token, known)) return std::nullopt;
  return token;
}

}  // namespace

std::optional<std::pair<std::string, std::vector<std::uint64_t>>> written(const Asked& asked,
                                                                          std::string_view reply) {
  reply = orvel_text::trim_white_space(reply);
  if (reply.empty()) return std::nullopt;
  if (orvel_text::ascii_iequals(alnum_core(reply), "NONE")) return std::nullopt;

  std::string text;
  std::vector<std::uint64_t> cites;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = reply.find('[', at);
    const std::size_t close = open == std::string_view::npos ? open : reply.find(']', open + 1);
    if (close == std::string_view::npos) {
      text += reply.substr(at);
      break;
    }
    auto numbers = cited_numbers(reply.substr(open + 1, close - open - 1));
    if (numbers) {
      text += orvel_text::trim_white_space_end(reply.substr(at, open - at));
      for (const std::uint64_t n : *numbers) {
        // A number past the sources cites nothing; its bracket still goes.
        if (n < 1 || n > asked.sources.size()) continue;
        if (std::find(cites.begin(), cites.end(), n - 1) == cites.end()) cites.push_back(n - 1);
      }
    } else {
      text += reply.substr(at, close + 1 - at);
    }
    at = close + 1;
  }

  text = replace_all(std::move(text), " .", ".");
  text = replace_all(std::move(text), " ,", ",");
  std::string answer;
  for (const auto piece : orvel_text::split_white_space(text)) {
    if (!answer.empty()) answer += ' ';
    answer += piece;
  }
  if (answer.empty() || uc::count_chars(answer) > kWrittenChars) return std::nullopt;
  return std::make_pair(std::move(answer), std::move(cites));
}

Asked finish_asked(Asked asked, std::optional<std::string_view> reply) {
  if (reply) {
    if (auto got = written(asked, *reply)) {
      asked.answer = std::move(got->first);
      asked.cites = std::move(got->second);
      asked.written = true;
    }
  }
  asked.can_write = false;
  return asked;
}

std::optional<std::string> interpreted(std::string_view text, std::string_view reply) {
  const auto known = search_words(text);
  std::optional<std::string_view> line;
  for (std::size_t start = 0; start <= reply.size();) {
    const std::size_t end = std::min(reply.find('\n', start), reply.size());
    const std::string_view one = orvel_text::trim_white_space(reply.substr(start, end - start));
    if (!one.empty()) {
      line = trim_char(one, '`');
      break;
    }
    start = end + 1;
  }
  if (!line) return std::nullopt;
  if (orvel_text::ascii_iequals(alnum_core(*line), "none")) return std::nullopt;
  const auto tokens = orvel_text::split_white_space(*line);
  if (tokens.empty() || tokens.size() > 12) return std::nullopt;

  std::string out;
  bool any_operator = false;
  for (const auto token : tokens) {
    std::string_view kept;
    if (token.find(':') != std::string_view::npos) {
      if (!accepted_operator(token, known)) return std::nullopt;
      kept = token;
      any_operator = true;
    } else {
      auto word = accepted_word(token, known);
      if (!word) return std::nullopt;
      kept = *word;
    }
    if (!out.empty()) out += ' ';
    out += kept;
  }
  if (!any_operator) return std::nullopt;
  return out;
}

}  // namespace orvel_engine::knowing
