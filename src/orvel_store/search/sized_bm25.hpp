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
int register_sized_bm25(sqlite3* db);

}  // namespace orvel_store::search
