// Fuzzes the search language and its expressions: parsing never crashes,
// and every match and ranked expression built from any text is accepted by
// SQLite's FTS5 (prepared and run as a MATCH against an in-memory index), so
// search text can never reach the index's query syntax. The places the
// parsed words mark in the same text lie inside it, in order, on the
// characters the decoder steps over.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_core/unicode.hpp"
#include "orvel_store/search.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

sqlite3* index_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    require(sqlite3_open(":memory:", &d) == SQLITE_OK);
    require(sqlite3_exec(d,
                         "CREATE VIRTUAL TABLE t USING fts5(sender,recipients,subject,body,"
                         "tokenize='unicode61 remove_diacritics 2',prefix='1 2 3');"
                         "INSERT INTO t VALUES('ann','bob','report','hello');",
                         nullptr, nullptr, nullptr) == SQLITE_OK);
    return d;
  }();
  return db;
}

void accepted(const std::optional<std::string>& expr) {
  if (!expr) return;
  sqlite3* db = index_db();
  sqlite3_stmt* st = nullptr;
  require(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH ?1", -1, &st, nullptr) ==
          SQLITE_OK);
  sqlite3_bind_text(st, 1, expr->data(), static_cast<int>(expr->size()), SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  require(rc == SQLITE_ROW);
}

// Spans inside `text` whose ends are character starts (or the end).
void on_characters(std::string_view text, const std::vector<bool>& starts,
                   const std::vector<orvel_store::search::Span>& spans, bool merged) {
  std::uint64_t last_start = 0;
  std::uint64_t last_end = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [start, end] = spans[i];
    require(start < end && end <= text.size() && starts[start] && starts[end]);
    if (i > 0) require(merged ? start > last_end : start >= last_start);
    last_start = start;
    last_end = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace orvel_store::search;
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Parsed p = parse(in, 1700000000000, 3600000);
  require(parse(in, 1700000000000, 3600000) == p);
  for (const Clause& c : p.clauses) {
    const std::size_t n = c.kind == ClauseKind::Plain  ? p.words.size()
                          : c.kind == ClauseKind::From ? p.filters.from.size()
                          : c.kind == ClauseKind::To   ? p.filters.to.size()
                                                       : p.filters.subject.size();
    require(c.index < n);
  }
  accepted(match_expr(p));
  // Vocabulary terms taken from the input itself, quotes and all.
  std::vector<Variants> variants(p.words.size());
  for (std::size_t i = 0; i < p.words.size(); ++i) {
    variants[i] = {{p.words[i].text, Variant::Stem}, {"x\"y", Variant::Spelling}};
  }
  accepted(ranked_expr_with(p, variants).first);

  std::vector<bool> starts(in.size() + 1, false);
  for (std::size_t i = 0; i < in.size(); i += orvel_core::unicode::decode(in, i).len) starts[i] = true;
  starts[in.size()] = true;
  std::vector<std::string> terms;
  // A few words keep each input quick; every position of the text is tried.
  for (std::size_t i = 0; i < p.words.size() && i < 16; ++i) terms.push_back(p.words[i].text);
  on_characters(in, starts, ranges(in, terms), true);
  for (const auto& t : terms) on_characters(in, starts, term_ranges(in, t), false);
  return 0;
}
