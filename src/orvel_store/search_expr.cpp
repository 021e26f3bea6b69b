// The full-text expressions of a parsed search, and the order of ranked
// results.

#include <algorithm>

#include "orvel_core/unicode.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search_fold.hpp"

namespace orvel_store::search {

namespace {

namespace uni = orvel_core::unicode;

// The pieces of the index form of `text`, joined by single spaces; none when
// it has no piece. Pieces are alphanumeric, so no quote can be among them.
std::optional<std::string> phrase_of(std::string_view text, bool* last_all_cjk) {
  const std::string form = index_text(text);
  std::string out;
  std::string_view last;
  for (std::string_view p : pieces(form)) {
    if (!out.empty()) out += ' ';
    out += p;
    last = p;
  }
  if (out.empty()) return std::nullopt;
  if (last_all_cjk) {
    bool all = true;
    for (std::size_t i = 0; i < last.size();) {
      const auto d = uni::decode(last, i);
      all = all && is_cjk(d.c);
      i += d.len;
    }
    *last_all_cjk = all;
  }
  return out;
}

std::optional<std::string> base_expr(const QueryWord& w) {
  bool cjk_end = false;
  auto phrase = phrase_of(w.text, &cjk_end);
  if (!phrase) return std::nullopt;
  std::string out = "\"" + *phrase + "\"";
  if (w.prefix && !cjk_end) out += '*';
  return out;
}

std::string_view column_name(ClauseKind kind) {
  return kind == ClauseKind::From ? "sender" : kind == ClauseKind::To ? "recipients" : "subject";
}

std::optional<std::string> column_expr(ClauseKind kind, std::string_view value) {
  auto phrase = phrase_of(value, nullptr);
  if (!phrase) return std::nullopt;
  const std::string_view column = column_name(kind);
  std::string out = "{";
  out += column;
  out += "} : \"" + *phrase + "\"*";
  return out;
}

// Groups clauses (an `or_` clause joins the current group) and writes them.
template <class ExprOf>
std::optional<std::string> grouped(const Parsed& parsed, ExprOf&& expr_of) {
  std::vector<std::vector<std::string>> groups;
  for (const Clause& c : parsed.clauses) {
    std::optional<std::string> e = expr_of(c);
    if (!e) continue;
    if (c.or_ && !groups.empty()) {
      groups.back().push_back(std::move(*e));
    } else {
      groups.push_back({std::move(*e)});
    }
  }
  if (groups.empty()) return std::nullopt;
  std::string out;
  for (const auto& g : groups) {
    if (!out.empty()) out += " AND ";
    if (g.size() == 1) {
      out += g.front();
      continue;
    }
    out += '(';
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (i > 0) out += " OR ";
      out += g[i];
    }
    out += ')';
  }
  return out;
}

// The value a clause points at; none for an index out of its list.
const std::string* clause_value(const Parsed& parsed, const Clause& c) {
  const std::vector<std::string>* list = c.kind == ClauseKind::From ? &parsed.filters.from
                                         : c.kind == ClauseKind::To ? &parsed.filters.to
                                                                    : &parsed.filters.subject;
  return c.index < list->size() ? &(*list)[c.index] : nullptr;
}

std::optional<std::string> column_clause(const Parsed& parsed, const Clause& c) {
  const std::string* v = clause_value(parsed, c);
  return v ? column_expr(c.kind, *v) : std::nullopt;
}

// An index term as a quoted string, any double quote doubled.
void append_term(std::string& out, std::string_view term) {
  out += '"';
  for (char ch : term) {
    out += ch;
    if (ch == '"') out += '"';
  }
  out += '"';
}

bool all_cjk(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size();) {
    const auto d = uni::decode(piece, i);
    if (!is_cjk(d.c)) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

bool is_cjk(char32_t c) noexcept {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = uni::decode(text, i);
    const bool alnum = uni::is_alphanumeric(d.c);
    if (alnum && !in) start = i;
    if (!alnum && in) out.push_back(text.substr(start, i - start));
    in = alnum;
    i += d.len;
  }
  if (in) out.push_back(text.substr(start));
  return out;
}

std::optional<std::string> match_expr(const Parsed& parsed) {
  return grouped(parsed, [&](const Clause& c) -> std::optional<std::string> {
    if (c.kind != ClauseKind::Plain) return column_clause(parsed, c);
    if (c.index >= parsed.words.size()) return std::nullopt;
    return base_expr(parsed.words[c.index]);
  });
}

Result<std::optional<Spelled>> spelled_expr(const Parsed& parsed, const PrefixTerms& terms) {
  bool spelled = false;
  bool unfit = false;
  bool one_each = true;
  std::optional<Error> error;
  // The phrase of a prefix written out; none when it cannot be.
  auto spell = [&](std::string_view text) -> std::optional<std::string> {
    const auto phrase = phrase_of(text, nullptr);
    if (!phrase) return std::nullopt;
    std::string lower = *phrase;
    const bool ascii = std::all_of(lower.begin(), lower.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ';
    });
    if (!ascii) {
      unfit = true;
      return std::nullopt;
    }
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The pieces before the last stay as they are; the last is the prefix.
    const std::size_t space = lower.rfind(' ');
    const std::string lead = space == std::string::npos ? std::string() : lower.substr(0, space + 1);
    const std::string head = space == std::string::npos ? lower : lower.substr(space + 1);
    const std::string as_is = "\"" + lower + "\"*";
    if (head.size() <= 3) return as_is;
    auto listed = terms(head);
    if (!listed) {
      error = std::move(listed).error();
      return std::nullopt;
    }
    if (!*listed) {
      unfit = true;
      return std::nullopt;
    }
    // No term begins with it: the prefix itself finds nothing, at no cost.
    if ((*listed)->empty()) return as_is;
    spelled = true;
    std::vector<std::string> phrases;
    for (const auto& term : **listed) {
      if (term.find('\0') != std::string::npos) continue;
      phrases.push_back(std::string());
      append_term(phrases.back(), lead + term);
    }
    if (phrases.size() == 1) return phrases.front();
    one_each = false;
    std::string out = "(";
    for (const auto& p : phrases) {
      if (out.size() > 1) out += " OR ";
      out += p;
    }
    out += ')';
    return out;
  };
  auto expr = grouped(parsed, [&](const Clause& c) -> std::optional<std::string> {
    if (unfit || error) return std::nullopt;
    if (c.kind != ClauseKind::Plain) {
      const std::string* v = clause_value(parsed, c);
      if (!v) return std::nullopt;
      auto written = spell(*v);
      if (!written) return std::nullopt;
      return "{" + std::string(column_name(c.kind)) + "} : " + *written;
    }
    if (c.index >= parsed.words.size()) return std::nullopt;
    const QueryWord& w = parsed.words[c.index];
    bool cjk_end = false;
    if (!w.prefix || !phrase_of(w.text, &cjk_end) || cjk_end) return base_expr(w);
    return spell(w.text);
  });
  if (error) return Err(std::move(*error));
  if (unfit || !spelled || !expr) return std::optional<Spelled>();
  return std::optional<Spelled>(Spelled{std::move(*expr), one_each});
}

std::optional<std::string> variant_key(const QueryWord& word) {
  if (word.quoted) return std::nullopt;
  const std::string form = index_text(word.text);
  const auto ps = pieces(form);
  if (ps.size() != 1 || uni::count_chars(ps.front()) < 4 || all_cjk(ps.front())) {
    return std::nullopt;
  }
  return people::fold(ps.front());
}

std::optional<std::string> word_expr(const QueryWord& word, const Variants& variants) {
  auto base = base_expr(word);
  if (!base || variants.empty()) return base;
  std::string out = "(" + *base;
  for (const auto& [term, kind] : variants) {
    // No indexed term holds a NUL, and one would end the index's reading of
    // the expression inside the quotes.
    if (term.find('\0') != std::string::npos) continue;
    out += " OR ";
    append_term(out, term);
  }
  out += ')';
  return out;
}

std::pair<std::optional<std::string>, std::vector<Word>> ranked_expr_with(
    const Parsed& parsed, const std::vector<Variants>& variants) {
  static const Variants kNone;
  auto variants_of = [&](std::size_t i) -> const Variants& {
    return i < variants.size() ? variants[i] : kNone;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < parsed.words.size(); ++i) {
    const QueryWord& w = parsed.words[i];
    const std::string folded = people::fold(w.text);
    const auto ps = pieces(folded);
    for (std::size_t k = 0; k < ps.size(); ++k) {
      const bool prefix = w.prefix && i + 1 == parsed.words.size() && k + 1 == ps.size();
      words.push_back(Word{std::string(ps[k]), variants_of(i), prefix});
    }
  }
  auto expr = grouped(parsed, [&](const Clause& c) -> std::optional<std::string> {
    if (c.kind != ClauseKind::Plain) return column_clause(parsed, c);
    if (c.index >= parsed.words.size()) return std::nullopt;
    return word_expr(parsed.words[c.index], variants_of(c.index));
  });
  return {std::move(expr), std::move(words)};
}

std::optional<float> subject_score(std::string_view title, const std::vector<Word>& words) {
  const std::string folded = people::fold(title);
  const auto ps = pieces(folded);
  if (words.empty() || ps.empty()) return std::nullopt;
  float sum = 0;
  for (const Word& w : words) {
    float best = 0;
    for (std::string_view p : ps) {
      if (p == w.text || (w.prefix && p.starts_with(w.text))) {
        best = 1.0f;
        break;
      }
      for (const auto& [term, kind] : w.variants) {
        if (p != term) continue;
        best = std::max(best, kind == Variant::Stem ? 0.85f : 0.7f);
      }
    }
    if (best == 0) return std::nullopt;
    sum += best;
  }
  return sum / static_cast<float>(words.size());
}

std::strong_ordering rank_order(const Rank& a, const Rank& b) {
  if (auto c = std::strong_order(b.score, a.score); c != 0) return c;
  if (auto c = std::strong_order(a.best_rank, b.best_rank); c != 0) return c;
  if (auto c = b.newest <=> a.newest; c != 0) return c;
  if (auto c = a.account.compare(b.account) <=> 0; c != 0) return c;
  return a.conversation.compare(b.conversation) <=> 0;
}

std::vector<Hit> rank_page(std::vector<Rank> ranks, std::size_t offset, std::size_t limit) {
  std::stable_sort(ranks.begin(), ranks.end(),
                   [](const Rank& a, const Rank& b) { return rank_order(a, b) < 0; });
  std::vector<Hit> out;
  for (std::size_t i = offset; i < ranks.size() && out.size() < limit; ++i) {
    out.push_back(Hit{std::move(ranks[i].account), std::move(ranks[i].conversation)});
  }
  return out;
}

}  // namespace orvel_store::search
