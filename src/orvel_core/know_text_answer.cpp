// Question matching and answer picking over the analysis in know_text.cpp.

#include <array>
#include <bit>
#include <cstdint>

#include "orvel_core/know_text.hpp"
#include "orvel_core/know_text_scan.hpp"
#include "orvel_core/unicode.hpp"

namespace orvel_core::know_text {
namespace {

using detail::digits_only;
using detail::one_of;
using detail::WordList;
using unicode::decode;

constexpr std::string_view kDayNames[] = {
    "mon", "tue",    "tues",    "wed",       "thu",      "thur",   "thurs",    "fri",    "sat",
    "sun", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
};

// Without "may", which is a month only next to a number.
constexpr std::string_view kMonthNames[] = {
    "january", "february", "march",    "april", "june", "july", "august", "september",
    "october", "november", "december", "jan",   "feb",  "mar",  "apr",    "jun",
    "jul",     "aug",      "sep",      "sept",  "oct",  "nov",  "dec",
};

constexpr std::string_view kDayWords[] = {
    "today",     "tonight", "tomorrow", "yesterday", "morning",
    "afternoon", "evening", "noon",     "midnight",
};

constexpr std::string_view kPlaceWords[] = {
    "st",     "ave",    "way",    "gym",     "road",    "lane",      "park",       "room",
    "cafe",   "shop",   "hall",   "café",    "street",  "avenue",    "square",     "office",
    "bakery", "school", "museum", "station", "airport", "boathouse", "restaurant",
};

constexpr std::string_view kPlacePrepositions[] = {"at", "in", "on", "to", "near"};

constexpr std::string_view kMoneyQuestionWords[] = {
    "pay",   "owe",    "cost",   "pays",   "paid",   "owes",    "owed",    "costs",   "price",
    "total", "prices", "paying", "totals", "budget", "payment", "payable", "budgets", "payments",
};

constexpr std::string_view kMoneyWords[] = {"pay", "cost", "paid", "costs", "price", "payable"};

constexpr std::string_view kCurrencyCodes[] = {"usd", "eur", "gbp"};

constexpr std::string_view kNumberWords[] = {
    "one",  "two", "three",  "four",   "five",   "six",    "seven", "eight",
    "nine", "ten", "eleven", "twelve", "twenty", "thirty", "dozen", "hundred",
};

constexpr std::string_view kYesNoOpeners[] = {
    "do",   "is",   "did",  "are",  "was",   "can",   "has",    "had",
    "does", "were", "will", "have", "could", "would", "should",
};

constexpr std::string_view kSignOffs[] = {
    "xx",   "bye",   "love",  "best",   "kind",   "warm",    "take",
    "talk", "thank", "later", "thanks", "cheers", "regards",
};

constexpr std::string_view kAskingPhrases[] = {
    "can you",     "could you",   "would you",      "will you",      "can we",
    "shall we",    "should we",   "do you",         "are you",       "please",
    "let me know", "lmk",         "any update",     "any news",      "what do you think",
    "send me",     "let us know", "get back to me", "your thoughts",
};

constexpr std::size_t kAnswerChars = 240;

bool is_calendar_word(std::string_view w) {
  return one_of(kDayNames, w) || one_of(kMonthNames, w) || w == "may";
}

// Whether the word at i starts with an upper-case letter as written in text.
bool upper_initial(std::string_view text, const WordList& words, std::size_t i) {
  return detail::is_upper_initial(decode(text, words.start(i)).c);
}

// One or more ASCII digits and then exactly "st", "nd", "rd" or "th".
bool ordinal(std::string_view w) {
  if (w.size() < 3) return false;
  const std::string_view tail = w.substr(w.size() - 2);
  return digits_only(w.substr(0, w.size() - 2)) &&
         (tail == "st" || tail == "nd" || tail == "rd" || tail == "th");
}

bool shape_when(std::string_view text, const WordList& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (one_of(kDayNames, w) || one_of(kDayWords, w) || ordinal(w) || one_of(kMonthNames, w)) {
      return true;
    }
    if (w == "may" && ((i > 0 && digits_only(words[i - 1])) ||
                       (i + 1 < words.size() && digits_only(words[i + 1])))) {
      return true;
    }
    if (clock_end(w, text, words.end(i)) || fused_ampm(w)) return true;
    if (hour(w) && ampm_end(text, words.end(i))) return true;
    if ((w == "at" || w == "by" || w == "from") && i + 1 < words.size() && hour(words[i + 1])) {
      return true;
    }
  }
  return false;
}

bool shape_where(std::string_view text, const WordList& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (one_of(kPlaceWords, w)) return true;
    if (one_of(kPlacePrepositions, w) && i + 1 < words.size() &&
        upper_initial(text, words, i + 1) && !is_calendar_word(words[i + 1])) {
      return true;
    }
  }
  return false;
}

bool shape_who(std::string_view text, const WordList& words) {
  if (words.size() < 2) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "i" && upper_initial(text, words, i) && !is_calendar_word(words[i]))
      return true;
  }
  return false;
}

bool shape_amount(std::string_view text, const WordList& words) {
  for (const std::string_view sign : {"$", "\u00A3", "\u20AC", "\u00A5"}) {
    for (std::size_t at = text.find(sign); at != std::string_view::npos;
         at = text.find(sign, at + 1)) {
      const std::size_t after = at + sign.size();
      if (after < text.size() && unicode::is_ascii_digit(static_cast<unsigned char>(text[after]))) {
        return true;
      }
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (digits_only(w)) {
      if (i + 1 < words.size() && one_of(kCurrencyCodes, words[i + 1])) return true;
      if (words.end(i) < text.size() && text[words.end(i)] == '%') return true;
    }
    if (one_of(kMoneyWords, w)) {
      for (std::size_t j = i + 1; j < words.size() && j <= i + 4; ++j) {
        if (digits_only(words[j])) return true;
      }
    }
  }
  return false;
}

bool shape_count(const WordList& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (digits_only(words[i]) || one_of(kNumberWords, words[i])) return true;
  }
  return false;
}

bool shape_of(std::string_view text, const WordList& words, Want want) {
  switch (want) {
    case Want::When:
      return shape_when(text, words);
    case Want::Where:
      return shape_where(text, words);
    case Want::Who:
      return shape_who(text, words);
    case Want::Amount:
      return shape_amount(text, words);
    case Want::Count:
      return shape_count(words);
    case Want::YesNo:
    case Want::Other:
      return false;
  }
  return false;
}

// The distinct, non-empty folded terms, ready for matching against folded
// words.
class Terms {
 public:
  explicit Terms(std::span<const std::string> terms) {
    std::string folded;
    for (const std::string& term : terms) {
      folded.clear();
      detail::fold_into(folded, term);
      if (folded.empty()) continue;
      bool seen = false;
      for (const Term& t : list_) seen = seen || t.text == folded;
      if (seen) continue;
      list_.push_back({folded, digits_only(folded), unicode::count_chars(folded) > 3});
    }
  }

  std::size_t size() const { return list_.size(); }

  bool matches(std::size_t i, std::string_view word) const {
    const Term& t = list_[i];
    if (t.numeric) return word == t.text;
    if (!word.starts_with(t.text)) return false;
    if (word.size() == t.text.size() || t.prefix) return true;
    const std::string_view rest = word.substr(t.text.size());
    return rest == "s" || rest == "es" || rest == "ed" || rest == "ing";
  }

 private:
  struct Term {
    std::string text;
    bool numeric;  // ASCII digits only: matches whole words alone
    bool prefix;   // more than 3 characters: matches the start of a word
  };
  std::vector<Term> list_;
};

// Which terms hit in each sentence: one bit per term, `stride` words per
// sentence. A text's words all lie inside its sentences, and a window of
// sentences holds exactly their words, so a window's hits are the union of
// its sentences' bits.
class SentenceHits {
 public:
  SentenceHits(std::string_view text, const std::vector<Sentence>& sents, const Terms& terms)
      : stride_((terms.size() + 63) / 64), bits_(sents.size() * stride_) {
    if (terms.size() == 0) return;
    WordList words;
    words.assign(text, /*folded=*/true);
    std::size_t s = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      while (s < sents.size() && sents[s].end <= words.start(i)) ++s;
      if (s == sents.size()) break;
      if (words.start(i) < sents[s].start) continue;
      std::uint64_t* row = &bits_[s * stride_];
      for (std::size_t t = 0; t < terms.size(); ++t) {
        const std::uint64_t bit = std::uint64_t{1} << (t % 64);
        if ((row[t / 64] & bit) == 0 && terms.matches(t, words[i])) row[t / 64] |= bit;
      }
    }
  }

  // The number of distinct terms that hit in sentences [k, k + n).
  std::size_t count(std::size_t k, std::size_t n = 1) const {
    std::size_t total = 0;
    for (std::size_t w = 0; w < stride_; ++w) {
      std::uint64_t u = 0;
      for (std::size_t j = k; j < k + n; ++j) u |= bits_[j * stride_ + w];
      total += static_cast<std::size_t>(std::popcount(u));
    }
    return total;
  }

 private:
  std::size_t stride_;
  std::vector<std::uint64_t> bits_;
};

bool phrase_at(const WordList& words, std::size_t i, std::string_view phrase) {
  for (;;) {
    const std::size_t sp = phrase.find(' ');
    const std::string_view part = phrase.substr(0, sp);
    if (i >= words.size() || words[i] != part) return false;
    if (sp == std::string_view::npos) return true;
    phrase.remove_prefix(sp + 1);
    ++i;
  }
}

}  // namespace

Want want(std::string_view question) {
  WordList words;
  words.assign(question);
  if (words.empty()) return Want::Other;
  const std::string_view first = words[0];
  const std::string_view second = words.size() > 1 ? words[1] : std::string_view();
  if (first == "when" ||
      (first == "what" && (second == "day" || second == "time" || second == "date"))) {
    return Want::When;
  }
  if (first == "where") return Want::Where;
  if (first == "who" || first == "whom" || first == "whose") return Want::Who;
  if (first == "how" && second == "much") return Want::Amount;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (one_of(kMoneyQuestionWords, words[i])) return Want::Amount;
  }
  if (first == "how" && second == "many") return Want::Count;
  if (one_of(kYesNoOpeners, first)) return Want::YesNo;
  return Want::Other;
}

bool shape(std::string_view text, Want want) {
  if (want == Want::YesNo || want == Want::Other) return false;
  WordList words;
  words.assign(text);
  return shape_of(text, words, want);
}

std::size_t hits(std::string_view text, std::span<const std::string> terms) {
  const Terms folded(terms);
  if (folded.size() == 0) return 0;
  WordList words;
  words.assign(text, /*folded=*/true);
  std::size_t n = 0;
  for (std::size_t t = 0; t < folded.size(); ++t) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (folded.matches(t, words[i])) {
        ++n;
        break;
      }
    }
  }
  return n;
}

std::optional<std::pair<std::string, float>> best_passage(std::string_view text,
                                                          std::span<const std::string> terms,
                                                          Want want, std::size_t max) {
  const std::vector<Sentence> sents = sentences(text);
  if (sents.empty()) return std::nullopt;
  const Terms folded(terms);
  const SentenceHits hit(text, sents, folded);
  if (hit.count(0, sents.size()) == 0) return std::nullopt;

  std::vector<bool> shaped(sents.size());
  std::vector<std::size_t> chars(sents.size());
  WordList scratch;
  for (std::size_t i = 0; i < sents.size(); ++i) {
    const std::string_view s = text.substr(sents[i].start, sents[i].end - sents[i].start);
    if (want != Want::YesNo && want != Want::Other) {
      scratch.assign(s);
      shaped[i] = shape_of(s, scratch, want);
    }
    chars[i] = detail::written_chars(text, sents[i].start, sents[i].end);
  }

  // Consecutive sentences are apart by whitespace only, so a window's passage
  // is its sentences written one after another with one space between.
  bool found = false;
  std::size_t best_k = 0;
  std::size_t best_n = 0;
  std::size_t best_score = 0;
  for (std::size_t k = 0; k < sents.size(); ++k) {
    std::size_t length = 0;
    bool any_shaped = false;
    for (std::size_t n = 1; n <= 3 && k + n <= sents.size(); ++n) {
      length += chars[k + n - 1] + (n > 1 ? 1 : 0);
      any_shaped = any_shaped || shaped[k + n - 1];
      if (length > max) continue;
      const std::size_t score = 2 * hit.count(k, n) + (any_shaped ? 1 : 0);
      if (!found || score > best_score || (score == best_score && n < best_n)) {
        found = true;
        best_k = k;
        best_n = n;
        best_score = score;
      }
    }
  }
  if (!found) {
    for (std::size_t k = 0; k < sents.size(); ++k) {
      const std::size_t score = 2 * hit.count(k) + (shaped[k] ? 1 : 0);
      if (!found || score > best_score) {
        found = true;
        best_k = k;
        best_n = 1;
        best_score = score;
      }
    }
  }
  const std::string passage = written(text, sents[best_k].start, sents[best_k + best_n - 1].end);
  return std::pair{cut(passage, max), static_cast<float>(best_score) * 0.5F};
}

std::optional<std::pair<std::size_t, std::string>> answer_sentence(
    std::span<const std::string> texts, std::span<const std::string> terms, Want want) {
  const Terms folded(terms);
  std::optional<std::pair<std::size_t, std::string>> best;
  if (folded.size() == 0) return best;  // no sentence can hit
  std::size_t best_score = 0;
  WordList scratch;
  for (std::size_t idx = 0; idx < texts.size(); ++idx) {
    const std::string_view text = texts[idx];
    const std::vector<Sentence> sents = sentences(text);
    const SentenceHits hit(text, sents, folded);
    for (std::size_t i = 0; i < sents.size(); ++i) {
      const std::size_t h = hit.count(i);
      const bool after_hit = i > 0 && hit.count(i - 1) > 0;
      if (h == 0 && !after_hit) continue;
      std::size_t score = 2 * h + (after_hit ? 1 : 0);
      // Only a shape can lift this one above the best; test it only then.
      if (best && score + 3 <= best_score) continue;
      const std::string_view s = text.substr(sents[i].start, sents[i].end - sents[i].start);
      if (want != Want::YesNo && want != Want::Other) {
        scratch.assign(s);
        if (shape_of(s, scratch, want)) score += 3;
      }
      if (!best || score > best_score) {
        best.emplace(idx, cut(written(text, sents[i].start, sents[i].end), kAnswerChars));
        best_score = score;
      }
    }
  }
  return best;
}

bool asks_sentence(std::string_view sentence) {
  const std::string_view t = unicode::trim(sentence);
  if (t.empty()) return false;
  if (t.back() == '?') return true;
  WordList words;
  words.assign(t);
  if (words.size() >= 1 && words.size() <= 3 && one_of(kSignOffs, words[0])) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (const std::string_view phrase : kAskingPhrases) {
      if (phrase_at(words, i, phrase)) return true;
    }
  }
  return false;
}

bool asks(std::string_view text) {
  const std::string own = own_text(text);
  for (const Sentence& s : sentences(own)) {
    if (asks_sentence(std::string_view(own).substr(s.start, s.end - s.start))) return true;
  }
  return false;
}

bool hour(std::string_view word) {
  if (!digits_only(word)) return false;
  std::uint64_t v = 0;
  for (const char c : word) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  return v >= 1 && v <= 12;
}

std::optional<std::size_t> clock_end(std::string_view word, std::string_view text,
                                     std::size_t pos) {
  if (word.size() > 2 || !digits_only(word)) return std::nullopt;
  const auto digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };
  if (pos >= text.size() || text[pos] != ':' || !digit(pos + 1) || !digit(pos + 2) ||
      digit(pos + 3)) {
    return std::nullopt;
  }
  return pos + 3;
}

std::optional<std::size_t> ampm_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t p = pos;
  while (p < n) {
    const unicode::Decoded d = decode(text, p);
    if (!unicode::is_white_space(d.c)) break;
    p += d.len;
  }
  const auto lower_at = [&](std::size_t i) {
    return i < n ? static_cast<char>(text[i] | 0x20) : '\0';
  };
  if (lower_at(p) != 'a' && lower_at(p) != 'p') return std::nullopt;
  ++p;
  const bool dotted = p < n && text[p] == '.';
  if (dotted) ++p;
  if (lower_at(p) != 'm') return std::nullopt;
  ++p;
  if (dotted) {
    if (p >= n || text[p] != '.') return std::nullopt;
    ++p;
  }
  if (p < n && unicode::is_alphanumeric(decode(text, p).c)) return std::nullopt;
  return p;
}

bool fused_ampm(std::string_view word) {
  if (word.size() < 3 || word.size() > 4) return false;
  const std::string_view tail = word.substr(word.size() - 2);
  return (tail == "am" || tail == "pm") && hour(word.substr(0, word.size() - 2));
}

}  // namespace orvel_core::know_text
