// The vocabulary of the mail index: the stem and spelling variants of a search
// word, read through an fts5vocab table over the full-text table. Every value
// reaches SQL as a bound parameter.

#include <algorithm>
#include <limits>
#include <tuple>

#include "orvel_store/intent.hpp"
#include "orvel_store/people.hpp"
#include "orvel_store/search.hpp"
#include "orvel_store/search/searcher.hpp"
#include "orvel_store/search_rows.hpp"
#include "orvel_store/store.hpp"
#include "orvel_text/utf8.hpp"

namespace orvel_store {

namespace {

using search::Variant;

// Variants handed to one query word.
constexpr std::size_t kMostVariants = 8;

// A word found in more messages than this is taken as spelled right.
constexpr std::int64_t kRareMatches = 2;

using search::vocab_upper;

bool vocab_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

struct VocabTerm {
  std::string term;
  std::int64_t doc = 0;        // the messages holding it
  std::uint32_t distance = 0;  // spellings only
};

}  // namespace

Result<search::Variants> search::Searcher::term_variants(std::string_view word, bool prefix) {
  const std::string folded = people::fold(word);
  const std::size_t chars = orvel_text::count_chars(folded);
  if (chars <= 3) return search::Variants{};
  Connection& conn = conn_;
  ORVEL_TRY_ASSIGN(const SchemaFacts* schema, facts());
  if (!schema->mail_fts) return search::Variants{};
  ORVEL_TRY(conn.batch(search::kVocabularyTable));

  // The terms beginning with `head` whose length is in [min_chars,
  // max_chars], with their document counts; the vocabulary seeks to the
  // range of `head` rather than reading every term.
  using Terms = std::vector<std::tuple<std::string, std::int64_t>>;
  auto range = [&](std::string_view head, std::int64_t min_chars,
                   std::int64_t max_chars) -> Result<Terms> {
    const std::string upper = vocab_upper(head);
    if (upper.empty()) return Terms{};
    ORVEL_TRY_ASSIGN(auto st, conn.prepare("SELECT term,doc FROM temp.mail_vocab WHERE term>=?1 AND "
                                           "term<?2 AND length(term) BETWEEN ?3 AND ?4"));
    ORVEL_TRY(st.bind_all(head, upper, min_chars, max_chars));
    return st.rows<std::string, std::int64_t>();
  };
  const auto n = static_cast<std::int64_t>(chars);

  std::vector<VocabTerm> stems;
  // Every rule of the stemmer removes letters from the end, except the last
  // "y" that becomes "i", so a term with the same stem begins with the stem,
  // or with the stem less its final "i". Only words of ASCII letters have
  // stems other than themselves.
  if (vocab_letters(folded)) {
    const std::string root = intent::stem(folded);
    const std::string_view head =
        root.ends_with('i') ? std::string_view(root).substr(0, root.size() - 1) : root;
    ORVEL_TRY_ASSIGN(auto terms, range(head, 1, std::numeric_limits<std::int64_t>::max()));
    for (auto& [term, doc] : terms) {
      if (term != folded && intent::stem(term) == root)
        stems.push_back({std::move(term), doc});
    }
  }

  std::vector<VocabTerm> spellings;
  // A word still being typed matches every term it begins; otherwise the
  // messages holding the word itself.
  std::string phrase = "\"";
  for (char c : folded) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  phrase += prefix ? "\"*" : "\"";
  ORVEL_TRY_ASSIGN(auto matched,
                   conn.query_one<std::int64_t>(
                       "SELECT count(*) FROM (SELECT 1 FROM mail_fts WHERE mail_fts MATCH ?1 LIMIT "
                       "?2)",
                       phrase, kRareMatches + 1));
  if (matched <= kRareMatches) {
    const std::uint32_t most = chars <= 7 ? 1 : 2;
    // Candidates share the word's first character, the one people mistype
    // least, and have a length the bound allows (a word being typed is
    // compared with the terms' beginnings, so longer terms count too): the
    // vocabulary is read over one first character, never whole.
    const std::string_view first = intent::prefix_of(folded, 1);
    const std::int64_t longest = prefix ? std::numeric_limits<std::int64_t>::max() : n + most;
    ORVEL_TRY_ASSIGN(auto terms, range(first, std::max<std::int64_t>(1, n - most), longest));
    for (auto& [term, doc] : terms) {
      if (term == folded) continue;
      if (std::any_of(stems.begin(), stems.end(),
                      [&term = term](const VocabTerm& s) { return s.term == term; }))
        continue;
      const std::string_view seen = prefix ? intent::prefix_of(term, chars) : std::string_view(term);
      const auto d = intent::distance(folded, seen, most);
      // A term the unfinished word already begins is matched by its star.
      if (!d || *d == 0) continue;
      spellings.push_back({std::move(term), doc, *d});
    }
  }

  // Stems first, then spellings, the closest first; each the most common
  // first, then by term.
  auto order = [](const VocabTerm& a, const VocabTerm& b) {
    return std::tie(a.distance, b.doc, a.term) < std::tie(b.distance, a.doc, b.term);
  };
  std::sort(stems.begin(), stems.end(), order);
  std::sort(spellings.begin(), spellings.end(), order);
  std::vector<std::tuple<std::string, Variant, std::int64_t>> found;
  for (auto* list : {&stems, &spellings}) {
    const Variant kind = list == &stems ? Variant::Stem : Variant::Spelling;
    for (auto& c : *list) {
      if (found.size() == kMostVariants) break;
      found.emplace_back(std::move(c.term), kind, c.doc);
    }
  }
  return search::variant_pairs(found);
}

}  // namespace orvel_store
