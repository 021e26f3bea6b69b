#pragma once

#include <sqlite3.h>

namespace orvel_store::search {

// Registers `sized_bm25` on the connection: FTS5's bm25 of the current row,
// figure for figure, but with the row's column sizes passed in by the
// statement (the `sz` of the index's size table, read by a join) rather than
// looked up by a statement of its own per row:
//   sized_bm25(mail_fts, d.sz, weight, weight, ...)
// The weights are bm25's, one per column. Also `counted_bm25`:
//   counted_bm25(mail_fts, rows, d.sz, weight, ...)
// the same figures for a query whose matching rows the caller has counted
// (`rows`, exact): a query of one phrase then takes that count as the
// phrase's instead of counting its rows again; any other query counts them
// as sized_bm25 does. SQLITE_OK, or SQLite's error.
// Also `phrase_part`:
//   phrase_part(mail_fts, figures, d.sz, weight, ...)
// for a query of one phrase, the row's factor of bm25 before the phrase's
// weight, which depends on how many rows the query matches: a statement
// that reads every matching row once both counts them and scores them, each
// score then phrase_bm25 of its factor. `figures` is a PhraseFigures
// pointer (sqlite3_bind_pointer, type kPhraseFigures), told at every row the
// query's phrases and the index's rows; for a query of more than one phrase
// the factor is NULL.
// Also `phrase_within`:
//   phrase_within(mail_fts, figures, d.sz, text, phrase, prefix, column, weight, ...)
// for a query whose rows hold every row of a longer phrase of one column:
// the row's factor of bm25 for `phrase` (its last piece a prefix when
// `prefix` is 1) in `column`, as phrase_part gives it for a query of that
// phrase alone, found in `text`, the column's text as the index was fed it,
// split by the index's own tokenizer; NULL when the phrase is not in it.
// `figures` is told the index's rows, and `unsure` when a text or a phrase
// cannot be read that way (no text, or tokens at one place).
int register_sized_bm25(sqlite3* db);

inline constexpr const char* kPhraseFigures = "orvel_phrase_figures";

struct PhraseFigures {
  int phrases = 0;
  sqlite3_int64 rows = 0;
  bool unsure = false;
};

// counted_bm25 of a row of a query of one phrase matching `hits` rows of
// the index's `rows`, from the row's phrase_part factor: the same figure,
// bit for bit.
double phrase_bm25(double factor, sqlite3_int64 rows, sqlite3_int64 hits);

}  // namespace orvel_store::search
