// The match context of one conversation of a search, and whether a search
// names the person themself.

#include "orvel_store/search/search_context.hpp"

#include <algorithm>

#include "orvel_core/unicode.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/search_fold.hpp"
#include "orvel_store/search_rows.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/ascii.hpp"

namespace orvel_store {

namespace {

namespace unicode = orvel_core::unicode;

constexpr std::size_t kContextAddresses = 8;
constexpr std::size_t kBefore = 61;  // characters kept before the first match
constexpr std::size_t kAfter = 120;  // and after it

// Runs of White_Space made one space, the ends trimmed.
std::string collapsed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    if (unicode::is_white_space(d.c)) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out.append(text, i, d.len);
    }
    i += d.len;
  }
  return out;
}

// A phrase list: the spans of every term, sorted, exact duplicates removed;
// spans of different terms may overlap and stay apart.
std::vector<search::Span> sorted_unique(std::vector<search::Span> spans) {
  std::sort(spans.begin(), spans.end());
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  return spans;
}

// The byte offset `n` characters before `at`, none when fewer precede.
std::optional<std::size_t> back_chars(std::string_view text, std::size_t at, std::size_t n) {
  std::size_t i = at;
  for (std::size_t k = 0; k < n; ++k) {
    if (i == 0) return std::nullopt;
    std::size_t start = i;
    unicode::decode_before(text, i, start);
    i = start;
  }
  return i;
}

// The byte offset `n` characters after `at`, none when fewer follow.
std::optional<std::size_t> forward_chars(std::string_view text, std::size_t at, std::size_t n) {
  std::size_t i = at;
  for (std::size_t k = 0; k < n; ++k) {
    if (i >= text.size()) return std::nullopt;
    i += unicode::decode(text, i).len;
  }
  return i;
}

// The text folded character by character as the own name words are.
std::string name_fold(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    unicode::append_utf8(out, search::ranges_fold(d.c));
    i += d.len;
  }
  return out;
}

}  // namespace

namespace search {

orvel_api::list::Excerpt excerpt(std::string_view text, const std::vector<Span>& spans,
                                 const std::vector<std::string>& terms) {
  const auto first = spans.front();
  std::size_t start = 0;
  // More than kBefore characters precede: cut after a space near the limit.
  if (auto p = back_chars(text, first.first, kBefore); p && *p > 0) {
    const auto space = text.find(' ', *p);
    start = space != std::string_view::npos && space < first.first ? space + 1 : *p;
  }
  std::size_t end = text.size();
  if (auto q = forward_chars(text, first.second, kAfter); q && *q < text.size()) {
    const auto space = text.substr(0, *q).rfind(' ');
    end = space != std::string_view::npos && space >= first.second ? space : *q;
  }
  orvel_api::list::Excerpt out;
  if (start > 0) out.text = "…";
  out.text.append(text.substr(start, end - start));
  if (end < text.size()) out.text += "…";
  out.ranges = ranges(out.text, terms);
  return out;
}

}  // namespace search

Result<search::MatchContext> search::Searcher::match_context(
    std::string_view account, std::string_view conversation, const std::vector<std::string>& address_terms,
    const std::vector<std::string>& body_terms, const std::set<std::string, std::less<>>& own) {
  Connection& conn = conn_;
  search::MatchContext out;
  if (!address_terms.empty()) {
    // The conversation's messages lead (CROSS JOIN): without statistics the
    // planner walks every recipient of the account instead.
    ORVEL_TRY_ASSIGN(
        auto rows,
        (conn.query_rows<std::string, std::string, bool>(
            "SELECT name,address,sender FROM (SELECT author AS name,endpoint AS address,1 AS "
            "sender FROM entries WHERE a=?1 AND conversation=?2 AND endpoint IS NOT NULL UNION "
            "SELECT r.name,r.endpoint,0 FROM entries e CROSS JOIN recipients r ON r.a=e.a AND "
            "r.entry=e.id WHERE e.a=?1 AND e.conversation=?2 AND r.endpoint IS NOT NULL) ORDER BY "
            "sender DESC,address,name LIMIT 200",
            account, conversation)));
    for (auto& [name, address, sender] : rows) {
      if (out.addresses.size() >= kContextAddresses) break;
      if (own.contains(search::lowercase(unicode::trim(address)))) continue;
      auto spans = search::phrase_ranges(address, address_terms);
      if (spans.empty()) continue;
      const std::string& seen = address;  // a structured binding cannot be captured
      const bool listed = std::any_of(out.addresses.begin(), out.addresses.end(), [&](const auto& m) {
        return orvel_text::ascii_lower(m.address) == orvel_text::ascii_lower(seen);
      });
      if (listed) continue;
      out.addresses.push_back(orvel_api::list::AddressMatch{
          std::move(name), std::move(address), sorted_unique(std::move(spans)), sender});
    }
  }
  if (body_terms.empty()) return out;

  ORVEL_TRY_ASSIGN(auto newest,
                   (conn.query_rows<std::string, std::string>(
                       "SELECT id,preview FROM entries WHERE a=?1 AND conversation=?2 ORDER BY "
                       "date_ms DESC,id DESC LIMIT 12",
                       account, conversation)));
  auto try_text = [&](std::string_view raw) {
    const std::string text = collapsed(raw);
    auto spans = search::ranges(text, body_terms);
    if (spans.empty()) return false;
    out.body = search::excerpt(text, spans, body_terms);
    return true;
  };
  for (const auto& [id, preview] : newest) {
    if (try_text(preview)) return out;
  }
  for (std::size_t i = 0; i < newest.size() && i < 4; ++i) {
    ORVEL_TRY_ASSIGN(auto text, conn.query_optional<std::string>(
                                    "SELECT substr(readable,1,8192) FROM parts WHERE a=?1 AND "
                                    "entry=?2 AND readable IS NOT NULL "
                                    "ORDER BY mime='text/plain' DESC,id COLLATE section LIMIT 1",
                                    account, std::get<0>(newest[i])));
    if (text && try_text(*text)) return out;
  }
  return out;
}

Result<bool> search::Searcher::names_the_person(const search::Parsed& parsed) {
  const auto& f = parsed.filters;
  if (parsed.words.empty() || !f.from.empty() || !f.to.empty() || !f.subject.empty()) return false;
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(auto own, every_own_address());
  std::vector<std::string> names;
  ORVEL_TRY_ASSIGN(auto identities,
                   conn.query_rows<std::string>(
                       "SELECT identity_name FROM accounts WHERE endpoint IS NOT NULL"));
  for (auto& [n] : identities) names.push_back(std::move(n));
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (schema->send_as) {
    ORVEL_TRY_ASSIGN(auto rows, conn.query_rows<std::string>(
                                    "SELECT name FROM send_as WHERE name IS NOT NULL"));
    for (auto& [n] : rows) names.push_back(std::move(n));
  }
  const auto words = search::own_name_words(names);
  for (const auto& w : parsed.words) {
    if (own.contains(search::lowercase(unicode::trim(w.text)))) continue;
    const auto ps = search::pieces(w.text);
    if (ps.empty()) return false;
    for (std::string_view p : ps) {
      if (!words.contains(name_fold(p))) return false;
    }
  }
  return true;
}

}  // namespace orvel_store
