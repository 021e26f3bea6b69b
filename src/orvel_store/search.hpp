#pragma once

// The search language and the full-text expressions of the mail index.
//
// `parse` turns one line of search text into words, OR-linked clauses and
// filters, listing every term it cannot use with its reason; it never fails.
// `match_expr` and `ranked_expr` build the index's MATCH text from a parsed
// search: every word and value reaches it only as a double-quoted phrase of
// alphanumeric pieces, so no search text can change what the expression
// means. Pure functions over UTF-8 text, any thread, except `ranked_expr`,
// which asks the caller's vocabulary lookup.

#include <boost/describe.hpp>
#include <compare>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel_api/list_outcome.hpp"
#include "orvel_core/json/describe.hpp"
#include "orvel_store/sql.hpp"
#include "orvel_store/upkeep/owner_records.hpp"

namespace orvel_store::search {

using orvel_api::list::Rejected;

// ---- the query language ----

struct QueryWord {
  std::string text;     // quotes removed, letter case as typed
  bool quoted = false;  // the token held a double quote
  bool prefix = false;  // the last token, still being typed
  bool operator==(const QueryWord&) const = default;
};
ORVEL_RECORD(QueryWord, text, quoted, prefix)

enum class ClauseKind : std::uint8_t { Plain, From, To, Subject };
BOOST_DESCRIBE_ENUM(ClauseKind, Plain, From, To, Subject)

// One text condition: `index` points into `words` (Plain) or into
// `filters.from`, `filters.to` or `filters.subject`.
struct Clause {
  std::uint32_t index = 0;
  ClauseKind kind = ClauseKind::Plain;
  bool or_ = false;  // joined to the clause before it by OR
  bool operator==(const Clause&) const = default;
};
ORVEL_RECORD(Clause, index, kind, or_)

struct Filters {
  std::optional<std::int64_t> before;  // epoch ms, exclusive
  std::optional<std::int64_t> after;   // epoch ms, inclusive
  std::vector<std::string> from;       // every value lowercased
  std::vector<std::string> to;         // to: and cc:
  std::vector<std::string> subject;
  std::vector<std::string> mailboxes;
  std::vector<std::string> filenames;
  std::optional<bool> attachment;
  std::optional<bool> unread;
  std::optional<bool> starred;
  std::optional<bool> waiting;
  bool operator==(const Filters&) const = default;
};
ORVEL_RECORD(Filters, before, after, from, to, subject, mailboxes, filenames, attachment, unread,
             starred, waiting)

struct Parsed {
  std::vector<QueryWord> words;
  Filters filters;
  std::vector<Rejected> rejected;  // in the order the problems were met
  std::vector<Clause> clauses;
  bool operator==(const Parsed&) const = default;
};
ORVEL_RECORD(Parsed, words, filters, rejected, clauses)

// Parses `text`. `now_ms` anchors ages (older_than:, newer_than:);
// `offset_ms` (the local zone's offset east of UTC) makes dates local days.
// No length limit: callers bound the text.
Parsed parse(std::string_view text, std::int64_t now_ms, std::int64_t offset_ms);

// ---- text classes and the index's form ----

// The full Unicode lowercase mapping of `text`; bytes that are not UTF-8 stay
// as they are.
std::string lowercase(std::string_view text);

// The CJK ranges whose characters are tokens of their own.
bool is_cjk(char32_t c) noexcept;

// The form every text is given to the index in, and every query word too.
using owner_services::index_text;

// The maximal runs of alphanumeric characters of `text`, in order; views
// into `text`.
std::vector<std::string_view> pieces(std::string_view text);

// ---- where terms occur ----

// [start, end) byte offsets into a shown text, on character boundaries.
using Span = std::pair<std::uint64_t, std::uint64_t>;

// Every piece of every term found at a word start (anywhere for CJK),
// case and Latin-1 accents folded; sorted, touching ranges merged. A piece
// may end inside a longer word.
std::vector<Span> ranges(std::string_view text, const std::vector<std::string>& terms);

// Every occurrence of `term` as a phrase: its pieces in order, each after
// separators (CJK pieces may touch), the first at a word start. In order of
// start, not merged; overlapping occurrences are all listed.
std::vector<Span> term_ranges(std::string_view text, std::string_view term);

// term_ranges of each term in turn, concatenated.
std::vector<Span> phrase_ranges(std::string_view text, const std::vector<std::string>& terms);

// ---- match expressions ----

// The MATCH text of a parsed search; none when no clause gives any text.
std::optional<std::string> match_expr(const Parsed& parsed);

// `match_expr` with the last piece of each prefix phrase, where it has four
// or more characters, written out as the index terms that begin with it,
// one phrase per term joined by OR: the same messages, but the index reads
// them lazily and from either end, where it merges a long prefix's terms in
// full before it gives the first row (a prefix of up to three characters has
// its own index and stays as it is). `terms(head)` gives those terms, or
// none when there are too many to list. None when there is no such prefix,
// or a prefix phrase is not made of ASCII letters and digits (whose index
// form is the text in lower case), or has too many terms; a terms error ends
// this with that error.
struct Spelled {
  std::string expr;
  // Each prefix was one term, so the phrases are the same one for one, and
  // so are the scores the index gives them.
  bool same_phrases = false;
};
using PrefixTerms = std::function<Result<std::optional<std::vector<std::string>>>(std::string_view)>;
Result<std::optional<Spelled>> spelled_expr(const Parsed& parsed, const PrefixTerms& terms);

// How a vocabulary term relates to a query word.
enum class Variant : std::uint8_t { Stem, Spelling };
BOOST_DESCRIBE_ENUM(Variant, Stem, Spelling)

using Variants = std::vector<std::pair<std::string, Variant>>;

// A ranking word: one folded piece of a query word with its variants.
struct Word {
  std::string text;
  Variants variants;
  bool prefix = false;
  bool operator==(const Word&) const = default;
};
ORVEL_RECORD(Word, text, variants, prefix)

// Whether a query word is looked up in the vocabulary: one unquoted piece of
// at least 4 characters, not all CJK. The folded piece when it is.
std::optional<std::string> variant_key(const QueryWord& word);

// The expression of one query word widened by its variants, which are
// quoted (any double quote doubled) and never starred; none when the word
// has no piece.
std::optional<std::string> word_expr(const QueryWord& word, const Variants& variants);

// The ranked expression from the variants already found for each word
// (`variants[i]` for `parsed.words[i]`), and the ranking words.
std::pair<std::optional<std::string>, std::vector<Word>> ranked_expr_with(
    const Parsed& parsed, const std::vector<Variants>& variants);

// `match_expr` with each plain word widened by its spelling and stem
// variants. `term_variants(folded, prefix)` gives at most 8 (term, Variant)
// pairs or a store error, which ends this with that error.
template <class Lookup>
Result<std::pair<std::optional<std::string>, std::vector<Word>>> ranked_expr(
    Lookup&& term_variants, const Parsed& parsed) {
  std::vector<Variants> found(parsed.words.size());
  for (std::size_t i = 0; i < parsed.words.size(); ++i) {
    auto key = variant_key(parsed.words[i]);
    if (!key) continue;
    ORVEL_TRY_ASSIGN(auto v, term_variants(std::string_view(*key), parsed.words[i].prefix));
    found[i] = std::move(v);
  }
  return ranked_expr_with(parsed, found);
}

// ---- ranking ----

// How well the ranking words match a conversation's title, in (0, 1]; none
// when some word matches no piece of it.
std::optional<float> subject_score(std::string_view title, const std::vector<Word>& words);

// One candidate conversation of a ranked search.
struct Rank {
  std::string account;
  std::string conversation;
  std::string title;
  std::string category;  // the filing bundle, else the category
  std::optional<std::string> endpoints;
  double best_rank = 0;  // the smallest bm25 of its messages; lower is better
  std::int64_t newest = 0;
  float score = 0;
  bool operator==(const Rank&) const = default;
};
ORVEL_RECORD(Rank, account, conversation, title, category, endpoints, best_rank, newest, score)

struct Hit {
  std::string account;
  std::string conversation;
  bool operator==(const Hit&) const = default;
};
ORVEL_RECORD(Hit, account, conversation)

// Higher score first, then lower best_rank, newer, account, conversation.
// Floats by their IEEE total order.
std::strong_ordering rank_order(const Rank& a, const Rank& b);

// What a store search is asked: the scope (a read-model scope such as
// "@live" or a mailbox id), the page and the time the inbox window and ages
// are measured from.
struct Request {
  std::string_view scope;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::int64_t now_ms = 0;
  bool with_total = false;
  // The MATCH text to use instead of the parsed search's own (a ranked
  // search's, widened by the words' variants); borrowed for the call.
  std::optional<std::string_view> expr;
};

// A store search's page.
struct Found {
  std::vector<Hit> hits;
  std::uint64_t total = 0;  // at most 1000; counted only when asked
  bool more = false;        // over 1000 hits
  bool ranked = false;      // in relevance order
  std::vector<Rejected> rejected;
  bool operator==(const Found&) const = default;
};
ORVEL_RECORD(Found, hits, total, more, ranked, rejected)

// Sorts (stably) and cuts one page of ranks into hits.
std::vector<Hit> rank_page(std::vector<Rank> ranks, std::size_t offset, std::size_t limit);

}  // namespace orvel_store::search
