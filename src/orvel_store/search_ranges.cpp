// Where search words occur in a shown text, as byte ranges of that text.

#include <algorithm>

#include "orvel_core/unicode.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search_fold.hpp"

namespace orvel_store::search {

namespace {

namespace uni = orvel_core::unicode;

// A text as (byte offset, folded character, alphanumeric) triples.
struct Folded {
  std::vector<std::size_t> at;
  std::vector<char32_t> c;
  std::vector<bool> alnum;
  std::size_t bytes = 0;

  explicit Folded(std::string_view text) : bytes(text.size()) {
    for (std::size_t i = 0; i < text.size();) {
      const auto d = uni::decode(text, i);
      at.push_back(i);
      c.push_back(ranges_fold(d.c));
      alnum.push_back(uni::is_alphanumeric(d.c));
      i += d.len;
    }
  }
  std::size_t size() const { return c.size(); }
  std::size_t offset(std::size_t k) const { return k < at.size() ? at[k] : bytes; }
  bool matches(std::size_t p, const std::u32string& piece) const {
    if (p + piece.size() > c.size()) return false;
    return std::equal(piece.begin(), piece.end(), c.begin() + static_cast<std::ptrdiff_t>(p));
  }
};

// The pieces of a term, each folded character by character.
std::vector<std::u32string> folded_pieces(std::string_view term) {
  std::vector<std::u32string> out;
  for (std::string_view p : pieces(term)) {
    std::u32string f;
    for (std::size_t i = 0; i < p.size();) {
      const auto d = uni::decode(p, i);
      f.push_back(ranges_fold(d.c));
      i += d.len;
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::vector<Span> ranges(std::string_view text, const std::vector<std::string>& terms) {
  const Folded t(text);
  std::vector<Span> found;
  for (const auto& term : terms) {
    for (const auto& piece : folded_pieces(term)) {
      const bool cjk = is_cjk(piece.front());
      for (std::size_t p = 0; p + piece.size() <= t.size(); ++p) {
        if (p > 0 && t.alnum[p - 1] && !cjk) continue;
        if (t.matches(p, piece)) found.emplace_back(t.offset(p), t.offset(p + piece.size()));
      }
    }
  }
  std::stable_sort(found.begin(), found.end());
  std::vector<Span> out;
  for (const auto& r : found) {
    if (!out.empty() && r.first <= out.back().second) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Span> term_ranges(std::string_view text, std::string_view term) {
  const auto ps = folded_pieces(term);
  if (ps.empty()) return {};
  const Folded t(text);
  const bool cjk_start = is_cjk(ps.front().front());
  std::vector<Span> out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && t.alnum[i - 1] && !cjk_start) continue;
    if (!t.matches(i, ps.front())) continue;
    std::size_t j = i + ps.front().size();
    bool whole = true;
    for (std::size_t k = 1; k < ps.size() && whole; ++k) {
      const bool touch = is_cjk(ps[k - 1].back()) && is_cjk(ps[k].front());
      if (!touch) {
        // The previous piece ends a word, and separators come before the next.
        if (j >= t.size() || t.alnum[j]) {
          whole = false;
          break;
        }
      }
      while (j < t.size() && !t.alnum[j]) ++j;
      whole = t.matches(j, ps[k]);
      j += ps[k].size();
    }
    if (whole) out.emplace_back(t.offset(i), t.offset(j));
  }
  return out;
}

std::vector<Span> phrase_ranges(std::string_view text, const std::vector<std::string>& terms) {
  std::vector<Span> out;
  for (const auto& term : terms) {
    auto r = term_ranges(text, term);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

}  // namespace orvel_store::search
